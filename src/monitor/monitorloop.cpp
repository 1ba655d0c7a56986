// The monitor thread's body: passes of about a second, each running the
// responsiveness probe, the property sampler and, for the main applications,
// a memory line every 60 passes, until the running flag is cleared.
//
// The decisions live in KResponsivenessProbe and KPropertySampler; this file
// only answers their questions with Win32 calls and carries out their
// actions through the other subsystems. Everything here runs on the monitor
// thread. The user-interface thread is touched only by IsHungAppWindow, a
// WM_NULL bounded to one second (returned at once for a hung window) and the
// stack capture, which suspends it briefly.
#include "monitor/processperformancemonitor.h"

#include <QCoreApplication>
#include <QMetaObject>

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

    bool trackedWindowAnswers() override
    {
        DWORD_PTR result = 0;
        const LRESULT sent = SendMessageTimeoutW(m_window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result);
        return sent != 0 && sent != -1;
    }

    bool captureStack() override
    {
        m_capture = KCallStackSample();
        return m_monitor.sampler.captureThreadStack(m_monitor.uiThreadId, m_capture);
    }

    bool stackUnchanged() override
    {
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

void ProcessPerformanceMonitor::run()
{
    // The thread's body: QThread::currentThread() is this object here, so
    // the check holds as long as nothing calls run() on another thread.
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
