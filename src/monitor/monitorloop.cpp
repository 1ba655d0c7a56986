// The monitor thread's body: passes of about a second, each running the
// responsiveness probe, the property sampler and, for the main applications,
// a memory line every 60 passes, until the running flag is cleared.
//
// The decisions live in KResponsivenessProbe and KPropertySampler; this file
// only answers their questions with Win32 calls and carries out their
// actions through the other subsystems. Everything here runs on the monitor
// thread. The user-interface thread is touched only by IsHungAppWindow, a
// WM_NULL bounded to one second (returned at once for a hung window, waited
// in slices that look at the stop) and the stack capture, which suspends it
// briefly.
#include "monitor/processperformancemonitor.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <vector>

#include "environment/environmentfacts.h"
#include "monitor/probe.h"
#include "monitor/processmetrics.h"
#include "monitor/properties.h"
#include "monitor/sampling.h"
#include "monitor/timing.h"
#include "monitor/windowlist.h"
#include "settings/monitorsettings.h"

#include <windows.h>

namespace {

std::atomic<void (*)()> passHook{nullptr};

const ULONGLONG probeBoundMs = 1000;
const ULONGLONG probeSliceMs = 50;

// The number of the last WM_NULL the probed window answered. The system runs
// the callback only on the thread that sent the message, so one per thread.
thread_local ULONG_PTR lastProbeAnswer = 0;

// Called by the system: nothing may be let out of it (it cannot throw).
void CALLBACK probeAnswered(HWND, UINT, ULONG_PTR number, LRESULT) noexcept
{
    lastProbeAnswer = number;
}

// The probe's questions answered for the real user-interface thread.
class WindowProbeWorld : public KProbeWorld
{
public:
    WindowProbeWorld(ProcessPerformanceMonitor &monitor, quint32 stackTolerance)
        : m_monitor(monitor), m_tolerance(stackTolerance)
    {
    }

    bool scanFindsHungWindow() override
    {
        std::vector<HWND> windows;
        // A list that could not be built judges nothing: the probe stays
        // idle and scans again at the next scan interval.
        if (!collectThreadWindows(m_monitor.uiThreadId, windows))
            return false;
        // Only the first window in enumeration order is judged.
        if (windows.empty() || !IsHungAppWindow(windows.front()))
            return false;
        m_window = windows.front();
        return true;
    }

    // WM_NULL with a one-second bound, returned at once for a hung window,
    // as a send with a time-out would; but sent without waiting, its answer
    // coming back as a callback that the system runs on this thread while it
    // looks at its queue, so the bound is waited in short slices that look
    // at the stop. A stop ends the wait at once and judges nothing (taken as
    // an answer: no capture follows). An answer to an earlier message that
    // comes late carries its own number and is not taken for this one's.
    bool trackedWindowAnswers() override
    {
        if (IsHungAppWindow(m_window))
            return false;
        const ULONG_PTR number = ++m_probeNumber;
        if (!SendMessageCallbackW(m_window, WM_NULL, 0, 0, &probeAnswered, number))
            return false;
        const ULONGLONG end = GetTickCount64() + probeBoundMs;
        for (;;) {
            MSG message;
            PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE); // runs the answer's callback
            if (lastProbeAnswer == number)
                return true;
            if (!m_monitor.running)
                return true;
            const ULONGLONG now = GetTickCount64();
            if (now >= end)
                return false;
            // New input (the answer among it) ends the slice early; input
            // already queued does not, or the wait would turn into a spin.
            MsgWaitForMultipleObjectsEx(0, nullptr, DWORD(qMin<ULONGLONG>(end - now, probeSliceMs)), QS_ALLINPUT, 0);
        }
    }

    // The capture and the comparison (which may take a new module snapshot)
    // look at the stop first: a stopped loop starts neither.
    bool captureStack() override
    {
        m_capture = KCallStackSample();
        if (!m_monitor.running)
            return false;
        return m_monitor.sampler.captureThreadStack(m_monitor.uiThreadId, m_capture);
    }

    bool stackUnchanged() override
    {
        if (!m_monitor.running)
            return false;
        return m_monitor.sample.state != Empty
            && m_monitor.sampler.compareAndRecord(m_monitor.sample, m_capture, m_tolerance);
    }

    void storeCapture() override
    {
        m_monitor.sample = m_capture;
        m_capture = KCallStackSample();
    }

    bool trackedWindowHung() override { return IsHungAppWindow(m_window) != FALSE; }
    void markStackResultEmpty() override { m_monitor.sample.state = Empty; }

    void sendResponseEvent(int hangSeconds, ResponseType type, const QString &traceId) override
    {
        m_monitor.reportResponseEvent(hangSeconds, type, traceId);
    }

    void logLine(const QString &text) override { m_monitor.logWarning(text); }

    void postRecoveryNotification() override
    {
        // Runs later on the application object's thread; the monitor thread
        // does not wait for it.
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        ::postRecoveryNotification(app, m_monitor.appType, notifyCoreRecovered);
    }

    void forgetTrackedWindow() override { m_window = nullptr; }

private:
    ProcessPerformanceMonitor &m_monitor;
    quint32 m_tolerance;
    HWND m_window = nullptr;
    KCallStackSample m_capture;
    ULONG_PTR m_probeNumber = 0;
};

class PropertySamplerWorld : public KSamplerWorld
{
public:
    explicit PropertySamplerWorld(ProcessPerformanceMonitor &monitor) : m_monitor(monitor) {}

    bool sampleAll(bool accumulate) override { return m_monitor.sampleAll(accumulate); }
    void logSampleLine() override { m_monitor.logWarning(sampleLine(m_monitor.properties)); }
    bool evaluateAverages() override { return m_monitor.evaluateAverages(); }

    void confirmOverLimit() override
    {
        const QString postAction =
            choosePostAction(m_monitor.properties, [this] { return m_monitor.mayRestart(); });
        m_monitor.sendOverLimitInfo(postAction);
        m_monitor.runPostActions();
    }

private:
    ProcessPerformanceMonitor &m_monitor;
};

} // namespace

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
        const bool probeEnabled = parser.contains(QStringLiteral("PRESPONSE_TIME"));
        if (!propertiesConfigured && !probeEnabled)
            return;

        const SettingsLookup lookup = [](const QString &key, const QVariant &defaultValue) {
            return KMonitorSettings::instance().lookup(key, defaultValue);
        };
        const LoopTiming timing = loopTiming(lookup, RunOptions(parser.options()), probeEnabled);
        const bool memoryLogEnabled = memoryLogWanted(QCoreApplication::applicationName());
        QString memoryStatus = memoryStatusText(); // also reports the memory use to the runtime
        if (!running)
            return;

        KResponsivenessProbe probe(timing.probe);
        KPropertySampler propertySampler(timing.sampler);
        WindowProbeWorld probeWorld(*this, timing.stackTolerance);
        PropertySamplerWorld samplerWorld(*this);

        quint64 tickCount = 0;
        do {
            if (void (*hook)() = passHook.load())
                hook();
            ++tickCount;
            if (probeEnabled)
                probe.pass(probeWorld);
            if (propertiesConfigured)
                propertySampler.pass(samplerWorld);
            if (memoryLogEnabled && memoryLineDue(tickCount)) {
                memoryStatus = memoryStatusText();
                logWarning(QStringLiteral("meminfo: memLoad, availVirtual, pageFileUsage, workingSet: %1")
                               .arg(memoryStatus));
            }
            // Returns early on a stop request, so a stop or term() does not
            // wait out a whole second.
            pauseBetweenPasses(passIntervalMs);
        } while (running);
    } catch (...) {
        running = false;
    }
}
