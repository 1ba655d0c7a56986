#include "monitor/processperformancemonitor.h"

#include "environment/applicationtype.h"
#include "monitor/processmetrics.h"
#include "base/diagnosticlog.h"
#include "settings/monitorsettings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QSettings>

#include <windows.h>

namespace {

// The three main applications keep an exit record per process, which the
// suite reads at the next start to tell a crash from a clean end.
void removeExitRecord()
{
    const QString name = QCoreApplication::applicationName().toLower();
    if (!isMainApplication(name))
        return;
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tarnwell"),
                       QStringLiteral("Viveze"));
    settings.beginGroup(QStringLiteral("6.0"));
    settings.beginGroup(name);
    settings.beginGroup(QStringLiteral("ExceptExitInfo"));
    settings.remove(QStringLiteral("ICExceptExitInfo-%1").arg(GetCurrentProcessId()));
}

} // namespace

ProcessPerformanceMonitor::ProcessPerformanceMonitor() : QThread(nullptr) {}

ProcessPerformanceMonitor::~ProcessPerformanceMonitor() = default;

int ProcessPerformanceMonitor::startMonitoring(const QString &commandLine, const std::function<bool()> &arm)
{
    if (isRunning())
        return 2;
    parser.reset();
    parser.parse(commandLine, true);
    if (parser.contains(QStringLiteral("restarthelper")))
        return runRestartHelper();

    const QString asHost = parser.value(QStringLiteral("ashost"));
    if (!asHost.isEmpty())
        appType = asHost;
    else
        applicationType();

    const QString ownArguments = selectArguments(commandLine, appType);
    if (ownArguments.isEmpty())
        return 1;
    KMonitorSettings::instance().replaceAppGroup(appType);
    parser.parse(ownArguments, true);

    uiThreadId = GetCurrentThreadId();
    responseEventCount = 0;
    lagEventCount = 0;
    overLimitEventCount = 0;
    dumpCount = 0;
    if (!arm)
        running = true;
    else if (!arm())
        return 0;
    start(QThread::InheritPriority);
    return 0;
}

void ProcessPerformanceMonitor::requestStop(bool clearExitRecord)
{
    {
        QMutexLocker lock(&stopMutex);
        running = false;
        m_stopWake.wakeAll();
    }
    if (clearExitRecord)
        removeExitRecord();
}

// Runs on the monitor thread. Waiting on the condition instead of sleeping
// lets a stop end the pause at once, so term() rarely has to force the
// thread down. The deadline absorbs spurious wake-ups.
void ProcessPerformanceMonitor::pauseBetweenPasses(int ms)
{
    checkOnMonitorThread();
    QDeadlineTimer deadline(qMax(ms, 0));
    QMutexLocker lock(&stopMutex);
    while (running.load() && !deadline.hasExpired())
        m_stopWake.wait(&stopMutex, deadline);
}

void ProcessPerformanceMonitor::logWarning(const QString &message)
{
    if (logEnabled)
        writeLog(QStringLiteral("Warning"), QStringLiteral("lagscout"), message);
}

// Reached from a timer, which Qt delivers inside a window procedure called
// by the system: nothing may be let out of it.
void ProcessPerformanceMonitor::exitHelper()
{
    try {
        QCoreApplication::exit(exitCode);
    } catch (...) {
    }
}
