// The thread object's restart steps: the run's restart settings and log
// handed to restart/restarthelper.h.
#include "monitor/processperformancemonitor.h"

#include <QTimer>

#include "restart/restarthelper.h"

namespace {

constexpr int kHelperExitDelayMs = 1000;

RestartConfig restartConfigOf(const ProcessPerformanceMonitor &monitor)
{
    RestartConfig config;
    config.quota = monitor.restartQuota;
    config.window = monitor.restartWindow;
    config.command = monitor.restartCommand;
    return config;
}

// The returned function keeps a reference to the monitor, so it must not be called once the
// monitor is gone.
KRestartLogFn logOf(ProcessPerformanceMonitor &monitor)
{
    return [&monitor](const QString &message) { monitor.logWarning(message); };
}

} // namespace

bool ProcessPerformanceMonitor::mayRestart()
{
    checkOnMonitorThread();
    return restartAllowed(restartConfigOf(*this), logOf(*this));
}

bool ProcessPerformanceMonitor::launchRestartHelper()
{
    checkOnMonitorThread();
    // The request lives only for this call; a caller that may want withdrawRestart() later has to
    // hold its own and use requestRestart().
    KRestartRequest request;
    return requestRestart(request, {});
}

bool ProcessPerformanceMonitor::requestRestart(KRestartRequest &request, const std::function<bool()> &stopRequested)
{
    checkOnMonitorThread();
    // Without the leading :: the member of the same name hides the free function, and this call
    // would not compile.
    return ::requestRestart(restartConfigOf(*this), request, stopRequested, logOf(*this));
}

void ProcessPerformanceMonitor::withdrawRestart(KRestartRequest &request)
{
    checkOnMonitorThread();
    ::withdrawRestart(request, logOf(*this));
}

int ProcessPerformanceMonitor::runRestartHelper()
{
    exitCode = restartHelperRun(parser.value(QStringLiteral("waitpid")), parser.value(QStringLiteral("proccmd")),
                                kRestartWaitForOldProcessMs, nullptr, kRestartWaitAfterTerminateMs, logOf(*this));
    // The timer needs a running event loop: this method returns exitCode first, and exitHelper()
    // follows about a second later.
    QTimer::singleShot(kHelperExitDelayMs, this, &ProcessPerformanceMonitor::exitHelper);
    return exitCode;
}
