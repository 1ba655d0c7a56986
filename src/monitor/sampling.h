// The property sampler's decisions, one pass (tick) at a time.
//
// At the normal rate every property is sampled every normal interval + 1
// ticks. A sample that finds a property over its limit starts a high-rate
// phase: samples every high interval + 1 ticks, added to the averages, until
// avgTimes samples were counted (the one that started the phase counts but
// is not averaged). The averages then decide whether an over-limit is
// confirmed, and the sampler falls back to the normal rate.
//
// Like the probe, the sampler holds only counters; sampling, logging and the
// over-limit report go through a KSamplerWorld.
#pragma once

#include "monitor/timing.h"

class KSamplerWorld
{
public:
    virtual ~KSamplerWorld() = default;
    // Samples every property; true when one exceeds its non-zero limit.
    virtual bool sampleAll(bool accumulate) = 0;
    // Logs the last values of every property ("/NAME=value ...").
    virtual void logSampleLine() = 0;
    // Compares the phase's averages with the limits; true when one is over.
    virtual bool evaluateAverages() = 0;
    // An over-limit was confirmed: report it and run the post actions.
    virtual void confirmOverLimit() = 0;
};

class KPropertySampler
{
public:
    explicit KPropertySampler(const SamplerConfig &config);

    void pass(KSamplerWorld &world);

    bool highRate() const { return m_highRate; }
    int samplesInPhase() const { return m_samplesInPhase; }

private:
    SamplerConfig m_config;
    int m_sampleTick = 0;
    int m_currentInterval;
    int m_samplesInPhase = 0;
    // Kept apart from the interval: rates of 5500 and 5000 ms give the same
    // tick count, and a normal sample must not pass for a high-rate one.
    bool m_highRate = false;
};
