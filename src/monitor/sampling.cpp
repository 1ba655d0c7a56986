#include "monitor/sampling.h"

KPropertySampler::KPropertySampler(const SamplerConfig &config)
    : m_config(config), m_currentInterval(config.normalInterval)
{
}

void KPropertySampler::pass(KSamplerWorld &world)
{
    if (m_sampleTick == m_currentInterval) {
        const bool over = world.sampleAll(highRate());
        if (over || m_highRate) {
            ++m_samplesInPhase;
            m_highRate = true;
            m_currentInterval = m_config.highInterval;
            world.logSampleLine();
        }
    }
    if (highRate() && m_samplesInPhase == m_config.avgTimes) {
        if (world.evaluateAverages())
            world.confirmOverLimit();
        m_highRate = false;
        m_currentInterval = m_config.normalInterval;
        m_samplesInPhase = 0;
        // The increment below still runs in this pass, so with an interval of 30 the next sample
        // comes 30 passes later, not 31.
        m_sampleTick = 0;
    }
    ++m_sampleTick;
    // A phase that starts at tick 30 cuts the interval to 3, so 31 wraps to 0 here.
    if (m_sampleTick > m_currentInterval)
        m_sampleTick = 0;
}
