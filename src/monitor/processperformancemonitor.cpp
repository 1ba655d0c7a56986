#include "monitor/processperformancemonitor.h"

#include "environment/applicationtype.h"
#include "monitor/processmetrics.h"
#include "base/diagnosticlog.h"
#include "monitor/eventloopstamp.h"
#include "settings/monitorsettings.h"

#include <QCoreApplication>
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

ProcessPerformanceMonitor::~ProcessPerformanceMonitor()
{
    stopEventLoopStamp();
}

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
    // "stallms": the user-interface thread stamps every message it takes
    // from here on; read once per start.
    startEventLoopStamp(uiThreadId,
                        KMonitorSettings::instance().lookup(QStringLiteral("stallMsEnabled"), QStringLiteral("1")).toBool());
    responseEventCount = 0;
    lagEventCount = 0;
    overLimitEventCount = 0;
    dumpCount = 0;
    if (!arm)
        running = true;
    else if (!arm()) {
        stopEventLoopStamp();
        return 0;
    }
    start(QThread::InheritPriority);
    return 0;
}

void ProcessPerformanceMonitor::requestStop(bool clearExitRecord)
{
    {
        KSlimLocker lock(stopMutex);
        running = false;
        m_stopWake.wakeAll();
    }
    stopEventLoopStamp();
    if (clearExitRecord)
        removeExitRecord();
}

bool ProcessPerformanceMonitor::commitEnd()
{
    checkOnMonitorThread();
    KSlimLocker lock(stopMutex);
    if (!running.load())
        return false;
    m_endCommitted = true;
    return true;
}

// Runs on the monitor thread. Waiting on the condition instead of sleeping
// lets a stop end the pause at once, so term() rarely has to force the
// thread down. The deadline, on the performance counter, absorbs spurious
// wake-ups and a wait that returns a little early: the pause is never
// shorter than asked. A wait that fails outright (it cannot, by the
// system's contract) sleeps out the rest in short steps, still bounded and
// not busy, and a stop is seen at the next step.
void ProcessPerformanceMonitor::pauseBetweenPasses(int ms)
{
    checkOnMonitorThread();
    const int64_t deadline = pauseClockMicroseconds() + int64_t(qMax(ms, 0)) * 1000;
    KSlimLocker lock(stopMutex);
    while (running.load()) {
        const int64_t left = deadline - pauseClockMicroseconds();
        if (left <= 0)
            break;
        const uint32_t waitMs = uint32_t((left + 999) / 1000);
        if (!m_stopWake.wait(stopMutex, waitMs) && GetLastError() != ERROR_TIMEOUT) {
            stopMutex.unlock();
            Sleep(qMin<DWORD>(waitMs, 50));
            stopMutex.lock();
        }
    }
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
