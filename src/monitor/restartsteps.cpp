// The thread object's restart steps: the run's restart settings and log
// handed to restart/restart_win.h.
#include "monitor/processperformancemonitor.h"

#include <QTimer>

#include "restart/restart_win.h"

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

// The launch on its own, with nothing to take back: committed at once, so
// the helper acts as soon as this process has ended.
bool ProcessPerformanceMonitor::launchRestartHelper()
{
    checkOnMonitorThread();
    KRestartRequest request;
    const bool started = requestRestart(request, {});
    commitRestart(request);
    return started;
}

bool ProcessPerformanceMonitor::requestRestart(KRestartRequest &request, const std::function<bool()> &stopRequested)
{
    checkOnMonitorThread();
    // Without the leading :: the member of the same name hides the free function, and this call
    // would not compile.
    return ::requestRestart(restartConfigOf(*this), request, stopRequested, logOf(*this));
}

void ProcessPerformanceMonitor::commitRestart(KRestartRequest &request)
{
    checkOnMonitorThread();
    ::commitRestart(request, logOf(*this));
}

void ProcessPerformanceMonitor::withdrawRestart(KRestartRequest &request)
{
    checkOnMonitorThread();
    ::withdrawRestart(request, logOf(*this));
}

int ProcessPerformanceMonitor::runRestartHelper()
{
    KRestartTicketOption ticket;
    ticket.given = parser.contains(QStringLiteral("restartticket"));
    ticket.value = parser.value(QStringLiteral("restartticket"));
    exitCode = restartHelperRun(parser.value(QStringLiteral("waitpid")), parser.value(QStringLiteral("proccmd")),
                                kRestartWaitForOldProcessMs, nullptr, kRestartWaitAfterTerminateMs, logOf(*this),
                                ticket);
    QTimer::singleShot(kHelperExitDelayMs, this, &ProcessPerformanceMonitor::exitHelper);
    return exitCode;
}
