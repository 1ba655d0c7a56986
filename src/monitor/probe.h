// The responsiveness probe's decisions, one pass (tick) at a time.
//
// Idle, the probe scans the user-interface thread's first top-level window
// every scan interval. Once that window is found hung it is tracked: every
// pass it may be sent WM_NULL (high-frequency detection) and every re-check
// interval it is asked again whether it is hung, which drives the response
// events at the response and detection timeouts and the recovery event.
//
// The probe itself touches no window and no clock: everything it needs to
// know or do goes through a KProbeWorld, which the monitor thread implements
// with Win32 calls and tests implement with scripted answers. The world is
// asked only what the pass needs, in the order the pass needs it, so a test
// can also see which questions were (not) asked, e.g. that a hung window
// gets no WM_NULL once the hang is known.
#pragma once

#include <QString>

#include "monitor/responsetype.h"
#include "monitor/timing.h"

// One hang as the probe sees it, from the moment its window is found hung
// until it answers again. The trace identifier is minted at the hang's first
// event and ties every event, file and dump of the hang together; it is
// empty until then.
struct KHang {
    QString traceId;
    int startPass = 0;                    // the probe's pass that found the window hung
    ResponseType stage = ResponseRecovered; // the last event sent for it

    bool reported() const { return !traceId.isEmpty(); }
};

class KProbeWorld
{
public:
    virtual ~KProbeWorld() = default;

    // --- observations ---
    // Enumerates the UI thread's top-level windows and judges only the first:
    // true (and that window tracked from now on) when it is hung.
    virtual bool scanFindsHungWindow() = 0;
    // WM_NULL to the tracked window, bounded; true when it answered.
    virtual bool trackedWindowAnswers() = 0;
    // Captures the UI thread's stack into a new record; true on success.
    virtual bool captureStack() = 0;
    // True when the stored result holds a capture and the new record shows
    // the same stack under the tolerance.
    virtual bool stackUnchanged() = 0;
    // Stores the new record as the result (whatever the capture gave).
    virtual void storeCapture() = 0;
    // IsHungAppWindow on the tracked window.
    virtual bool trackedWindowHung() = 0;

    // --- actions ---
    virtual void markStackResultEmpty() = 0;
    // traceId is the hang's, never empty.
    virtual void sendResponseEvent(int hangSeconds, ResponseType type, const QString &traceId) = 0;
    virtual void logLine(const QString &text) = 0;
    virtual void postRecoveryNotification() = 0;
    // The probe went back to idle; the tracked window is forgotten.
    virtual void forgetTrackedWindow() = 0;
};

class KResponsivenessProbe
{
public:
    explicit KResponsivenessProbe(const ProbeConfig &config);

    void pass(KProbeWorld &world);

    bool tracking() const { return m_tracking; }
    int hangSeconds() const { return m_hangSeconds; }
    int ticksSinceCheck() const { return m_ticksSinceCheck; }
    // The tracked hang; empty (not reported) while idle.
    const KHang &hang() const { return m_hang; }

private:
    void idlePass(KProbeWorld &world);
    void trackingPass(KProbeWorld &world);
    void highFrequencyCheck(KProbeWorld &world);
    void recheck(KProbeWorld &world);
    // True once per hang: the first re-check at or after `timeout`.
    bool firstRecheckReaching(int timeout) const;
    // Sends one event of the tracked hang, minting its identifier first
    // when this is the hang's first event.
    void report(KProbeWorld &world, ResponseType type);
    // Tracking ended: the hang is over.
    void endHang(KProbeWorld &world);

    ProbeConfig m_config;
    KHang m_hang;
    int m_passes = 0;
    bool m_tracking = false;
    int m_ticksSinceCheck = 0;
    int m_hangSeconds = 0;
};
