#include "monitor/probe.h"

KResponsivenessProbe::KResponsivenessProbe(const ProbeConfig &config, bool &hangActive)
    : m_config(config), m_hangActive(hangActive)
{
}

void KResponsivenessProbe::pass(KProbeWorld &world)
{
    if (m_tracking)
        trackingPass(world);
    else
        idlePass(world);
}

void KResponsivenessProbe::idlePass(KProbeWorld &world)
{
    if (m_ticksSinceCheck < m_config.scanInterval) {
        ++m_ticksSinceCheck;
        return;
    }
    m_tracking = world.scanFindsHungWindow();
    m_hangActive = false;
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
    if (m_hangActive || world.trackedWindowAnswers()) {
        world.markStackResultEmpty();
        return;
    }
    const bool captured = world.captureStack();
    if (captured && world.stackUnchanged()) {
        world.sendResponseEvent(m_hangSeconds, ResponseHighFrequency);
        m_hangActive = true;
    }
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
        if (firstRecheckReaching(m_config.responseTimeout)) {
            world.sendResponseEvent(m_hangSeconds, ResponseTimeout);
            m_hangActive = true;
        }
        if (m_hangSeconds >= m_config.responseTimeout) {
            world.logLine(QStringLiteral("ResponseTimeout Detected, time: %1").arg(m_hangSeconds));
            if (firstRecheckReaching(m_config.detectionTimeout))
                world.sendResponseEvent(m_hangSeconds, ResponseDetectionTimeout);
        }
        m_ticksSinceCheck = 1;
        return;
    }
    if (m_hangSeconds >= m_config.responseTimeout) {
        world.logLine(QStringLiteral("ResponseTimeout Recovered, time: %1").arg(m_hangSeconds));
        world.sendResponseEvent(m_hangSeconds, ResponseRecovered);
        m_hangActive = false;
        world.postRecoveryNotification();
    }
    m_hangSeconds = 0;
    m_tracking = false;
    world.forgetTrackedWindow();
    m_ticksSinceCheck = 1;
}
