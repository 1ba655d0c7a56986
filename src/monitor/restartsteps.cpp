// The thread object's restart steps: the run's restart settings and log
// handed to restart/restarthelper.h.
#include "monitor/processperformancemonitor.h"

#include <QTimer>

#include "restart/restarthelper.h"

namespace {

constexpr int kHelperExitDelayMs = 1000;

KRestartLogFn logOf(ProcessPerformanceMonitor &monitor)
{
    return [&monitor](const QString &message) { monitor.logWarning(message); };
}

} // namespace

bool ProcessPerformanceMonitor::mayRestart()
{
    checkOnMonitorThread();
    return restartAllowed(m_run.restartConfig(), logOf(*this));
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
    return ::requestRestart(m_run.restartConfig(), request, stopRequested, logOf(*this));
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
    ticket.given = m_run.parser.contains(QStringLiteral("restartticket"));
    ticket.value = m_run.parser.value(QStringLiteral("restartticket"));
    exitCode = restartHelperRun(m_run.parser.value(QStringLiteral("waitpid")), m_run.parser.value(QStringLiteral("proccmd")),
                                kRestartWaitForOldProcessMs, nullptr, kRestartWaitAfterTerminateMs, logOf(*this),
                                ticket);
    QTimer::singleShot(kHelperExitDelayMs, this, &ProcessPerformanceMonitor::exitHelper);
    return exitCode;
}
