// The thread object: the start and the stop of a run, the pause between
// passes, and the monitor thread's body, passes of about a second, each
// running the responsiveness probe, the property sampler and, for the main
// applications, a memory line every 60 passes, until the running flag is
// cleared. The probe's answers come from probe_win.cpp; what a hang or an
// over-limit becomes is the hang report's and the over-limit owner's.
#include "monitor/processperformancemonitor.h"

#include "base/diagnosticlog.h"
#include "environment/applicationtype.h"
#include "monitor/eventloopstamp.h"
#include "monitor/probe.h"
#include "monitor/processmetrics_win.h"
#include "monitor/properties.h"
#include "monitor/sampling.h"
#include "monitor/timing.h"
#include "restart/restart_win.h"
#include "settings/monitorsettings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>

#include <atomic>
#include <memory>

#include <windows.h>

namespace {

constexpr int kHelperExitDelayMs = 1000;

std::atomic<void (*)()> passHook{nullptr};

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
        return AlreadyRunning;
    m_run.parser.reset();
    m_run.parser.parse(commandLine, true);
    if (m_run.parser.contains(QStringLiteral("restarthelper")))
        return runRestartHelper();

    const QString asHost = m_run.parser.value(QStringLiteral("ashost"));
    if (!asHost.isEmpty())
        m_run.appType = asHost;
    else
        applicationType();

    const QString ownArguments = selectArguments(commandLine, m_run.appType);
    if (ownArguments.isEmpty())
        return NoArgumentsForApplication;
    KMonitorSettings::instance().replaceAppGroup(m_run.appType);
    m_run.parser.parse(ownArguments, true);

    m_run.uiThreadId = GetCurrentThreadId();
    // "stallms": the user-interface thread stamps every message it takes
    // from here on; read once per start.
    startEventLoopStamp(m_run.uiThreadId,
                        KMonitorSettings::instance().lookup(QStringLiteral("stallMsEnabled"), QStringLiteral("1")).toBool());
    m_hangReport.resetCounters();
    m_overLimit.resetCounters();
    if (!arm)
        m_running = true;
    else if (!arm()) {
        stopEventLoopStamp();
        return Started;
    }
    start(QThread::InheritPriority);
    return Started;
}

void ProcessPerformanceMonitor::requestStop(bool clearExitRecord)
{
    {
        KSlimLocker lock(stopMutex);
        m_running = false;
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
    if (!m_running.load())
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
    while (m_running.load()) {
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

QString ProcessPerformanceMonitor::applicationType()
{
    if (m_run.appType.isEmpty())
        m_run.appType = determineApplicationType(QCoreApplication::applicationName(),
                                                 QString::fromWCharArray(GetCommandLineW()));
    return m_run.appType;
}

void ProcessPerformanceMonitor::logWarning(const QString &message)
{
    if (m_run.logEnabled)
        writeLog(QStringLiteral("Warning"), QStringLiteral("lagscout"), message);
}

int ProcessPerformanceMonitor::runRestartHelper()
{
    KRestartTicketOption ticket;
    ticket.given = m_run.parser.contains(QStringLiteral("restartticket"));
    ticket.value = m_run.parser.value(QStringLiteral("restartticket"));
    exitCode = restartHelperRun(m_run.parser.value(QStringLiteral("waitpid")), m_run.parser.value(QStringLiteral("proccmd")),
                                kRestartWaitForOldProcessMs, nullptr, kRestartWaitAfterTerminateMs,
                                [this](const QString &message) { logWarning(message); }, ticket);
    QTimer::singleShot(kHelperExitDelayMs, this, &ProcessPerformanceMonitor::exitHelper);
    return exitCode;
}

// The sampler's questions answered by the sampled properties, and its
// confirmation handed to the over-limit owner.
class ProcessPerformanceMonitor::PropertySamplerWorld : public KSamplerWorld
{
public:
    explicit PropertySamplerWorld(ProcessPerformanceMonitor &monitor) : m_monitor(monitor) {}

    bool sampleAll(bool accumulate) override { return m_monitor.sampleAll(accumulate); }
    void logSampleLine() override { m_monitor.logWarning(sampleLine(m_monitor.properties)); }
    bool evaluateAverages() override { return m_monitor.evaluateAverages(); }

    void confirmOverLimit() override
    {
        m_monitor.m_overLimit.confirmOverLimit(m_monitor.properties);
    }

private:
    ProcessPerformanceMonitor &m_monitor;
};

void ProcessPerformanceMonitor::setPassHookForTesting(void (*hook)())
{
    passHook.store(hook);
}

void ProcessPerformanceMonitor::run()
{
    // The thread's body: from here on the run data is this thread's.
    m_monitorThread.bindToCurrentThread();
    checkOnMonitorThread();
    // An exception leaving a thread's body would end the host process; the
    // monitor stops instead.
    try {
        const bool propertiesConfigured = setUpProperties();
        const bool probeEnabled = m_run.parser.contains(QStringLiteral("PRESPONSE_TIME"));
        if (!propertiesConfigured && !probeEnabled)
            return;

        const SettingsLookup lookup = [](const QString &key, const QVariant &defaultValue) {
            return KMonitorSettings::instance().lookup(key, defaultValue);
        };
        const LoopTiming timing = loopTiming(lookup, RunOptions(m_run.parser.options()), probeEnabled);
        const bool memoryLogEnabled = memoryLogWanted(QCoreApplication::applicationName());
        QString memoryStatus = memoryStatusText(); // also reports the memory use to the runtime
        if (!running())
            return;

        KResponsivenessProbe probe(timing.probe);
        KPropertySampler propertySampler(timing.sampler);
        const std::unique_ptr<KProbeWorld> probeWorld = makeProbeWorld(timing.stackTolerance);
        PropertySamplerWorld samplerWorld(*this);

        quint64 tickCount = 0;
        do {
            if (void (*hook)() = passHook.load())
                hook();
            ++tickCount;
            if (probeEnabled)
                probe.pass(*probeWorld);
            if (propertiesConfigured)
                propertySampler.pass(samplerWorld);
            if (memoryLogEnabled && memoryLineDue(tickCount)) {
                memoryStatus = memoryStatusText();
                logWarning(QStringLiteral("meminfo: memLoad, availVirtual, pageFileUsage, workingSet: %1")
                               .arg(memoryStatus));
            }
            // Returns early on a stop request, so a stop or term() does not
            // wait out a whole second.
            pauseBetweenPasses(m_passIntervalMs);
        } while (running());
    } catch (...) {
        m_running = false;
    }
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
