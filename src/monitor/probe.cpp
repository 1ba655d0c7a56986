/*
 * Drives one hang from discovery to recovery, counting passes instead of reading a clock. While
 * idle a pass only counts towards the next scan; while tracking it may compare stacks and, at each
 * re-check interval, asks whether the window still hangs. Both modes share one tick counter, and
 * events go out before the hang's state is cleared.
 */
#include "monitor/probe.h"

#include <QUuid>

KResponsivenessProbe::KResponsivenessProbe(const ProbeConfig &config) : m_config(config) {}

void KResponsivenessProbe::pass(KProbeWorld &world)
{
    ++m_passes;
    if (m_tracking)
        trackingPass(world);
    else
        idlePass(world);
}

void KResponsivenessProbe::idlePass(KProbeWorld &world)
{
    // With an interval of 5 and the counter starting at 0, the first scan comes on pass 6. The
    // reset to 1 then makes it every fifth pass.
    if (m_ticksSinceCheck < m_config.scanInterval) {
        ++m_ticksSinceCheck;
        return;
    }
    m_tracking = world.scanFindsHungWindow();
    if (m_tracking) {
        m_hang = KHang();
        m_hang.startPass = m_passes;
    }
    m_ticksSinceCheck = 1;
}

void KResponsivenessProbe::trackingPass(KProbeWorld &world)
{
    if (m_config.highFreqDetection)
        highFrequencyCheck(world);
    ++m_hangSeconds;
    if (m_ticksSinceCheck < m_config.recheckInterval) {
        ++m_ticksSinceCheck;
        return;
    }
    recheck(world);
}

void KResponsivenessProbe::highFrequencyCheck(KProbeWorld &world)
{
    // Once the hang is reported the window is left alone: another WM_NULL
    // would only queue up behind the blocked thread.
    if (m_hang.reported() || world.trackedWindowAnswers()) {
        // Emptying the result means two unanswered passes in a row are needed before stacks can
        // match.
        world.markStackResultEmpty();
        return;
    }
    const bool captured = world.captureStack();
    if (captured && world.stackUnchanged())
        report(world, ResponseHighFrequency);
    // Must follow the comparison, or the new stack would be compared with itself.
    world.storeCapture();
}

bool KResponsivenessProbe::firstRecheckReaching(int timeout) const
{
    // Re-checks come exactly every re-check interval, so [timeout, timeout +
    // interval) holds exactly one of them (none when the interval is 0).
    return m_hangSeconds >= timeout && m_hangSeconds - timeout < m_config.recheckInterval;
}

void KResponsivenessProbe::recheck(KProbeWorld &world)
{
    if (world.trackedWindowHung()) {
        if (firstRecheckReaching(m_config.responseTimeout))
            report(world, ResponseTimeout);
        if (m_hangSeconds >= m_config.responseTimeout) {
            world.logLine(QStringLiteral("ResponseTimeout Detected, time: %1").arg(m_hangSeconds));
            if (firstRecheckReaching(m_config.detectionTimeout))
                report(world, ResponseDetectionTimeout);
        }
        m_ticksSinceCheck = 1;
        return;
    }
    if (m_hangSeconds >= m_config.responseTimeout) {
        world.logLine(QStringLiteral("ResponseTimeout Recovered, time: %1").arg(m_hangSeconds));
        // Sent before endHang(), which clears the identifier and the seconds.
        report(world, ResponseRecovered);
        world.postRecoveryNotification();
    }
    endHang(world);
}

void KResponsivenessProbe::report(KProbeWorld &world, ResponseType type)
{
    if (!m_hang.reported())
        m_hang.traceId = QUuid::createUuid().toString();
    m_hang.stage = type;
    world.sendResponseEvent(m_hangSeconds, type, m_hang.traceId);
}

void KResponsivenessProbe::endHang(KProbeWorld &world)
{
    m_hang = KHang();
    m_hangSeconds = 0;
    m_tracking = false;
    world.forgetTrackedWindow();
    m_ticksSinceCheck = 1;
}
