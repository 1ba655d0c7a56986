#include "monitor/timing.h"

#include "base/textparts.h"
#include "environment/applicationtype.h"

namespace {

int settingInt(const SettingsLookup &lookup, const char *key, int defaultValue)
{
    return lookup(QString::fromLatin1(key), defaultValue).toInt();
}

// Rates are in milliseconds; a tick is a second, truncated toward zero.
int ticks(int milliseconds) { return milliseconds / 1000; }
// A default bound in ticks as the rate setting it stands for.
int milliseconds(int ticks) { return ticks * 1000; }

// The defaults of every bound, in one place: the config structures.
const SamplerConfig samplerDefaults;
const ProbeConfig probeDefaults;
const LoopTiming timingDefaults;

int averagingCount(const RunOptions &options)
{
    if (!options.contains(QStringLiteral("avgtimes")))
        return samplerDefaults.avgTimes;
    const int n = options.intValue(QStringLiteral("avgtimes"));
    return n >= 1 && n <= 9 ? n : samplerDefaults.avgTimes;
}

} // namespace

int RunOptions::intValue(const QString &name) const
{
    return decimalInt(value(name));
}

LoopTiming loopTiming(const SettingsLookup &lookup, const RunOptions &options, bool probeEnabled)
{
    LoopTiming t;

    int sampleRate = settingInt(lookup, "sampleRate", milliseconds(samplerDefaults.normalInterval));
    const int sampleRateHigh = settingInt(lookup, "sampleRateHigh", milliseconds(samplerDefaults.highInterval));
    if (sampleRate == 0 && options.contains(QStringLiteral("samplerate")))
        sampleRate = options.intValue(QStringLiteral("samplerate"));
    // The normal rate is always slower than the high rate.
    if (sampleRate <= sampleRateHigh)
        sampleRate = sampleRateHigh + 1000;

    t.sampler.avgTimes = averagingCount(options);

    int responseRate = settingInt(lookup, "responseRate", milliseconds(probeDefaults.scanInterval));
    if (responseRate == 0)
        responseRate = probeEnabled ? options.intValue(QStringLiteral("PRESPONSE_TIME")) : 5000;
    // IsHungAppWindow needs about five seconds of silence to answer true, so
    // scanning more often would only cost time.
    if (responseRate < 5000)
        responseRate = 5000;

    int detectionTimeoutRate = settingInt(lookup, "detectionTimeoutRate", milliseconds(probeDefaults.detectionTimeout));
    if (detectionTimeoutRate == 0)
        detectionTimeoutRate = options.intValue(QStringLiteral("DETECTION_TIMEOUT"));
    int responseTimeoutRate = settingInt(lookup, "responseTimeoutRate", milliseconds(probeDefaults.responseTimeout));
    if (responseTimeoutRate == 0)
        responseTimeoutRate = options.intValue(QStringLiteral("PRESPONSE_TIMEOUT"));
    const int responseRateHigh = settingInt(lookup, "responseRateHigh", milliseconds(probeDefaults.recheckInterval));

    t.sampler.normalInterval = ticks(sampleRate);
    t.sampler.highInterval = ticks(sampleRateHigh);
    t.probe.scanInterval = ticks(responseRate);
    t.probe.recheckInterval = ticks(responseRateHigh);
    t.probe.detectionTimeout = ticks(detectionTimeoutRate);
    t.probe.responseTimeout = ticks(responseTimeoutRate);

    t.probe.highFreqDetection = lookup(QStringLiteral("highFreqDetEnabled"), probeDefaults.highFreqDetection).toBool();
    const quint32 tolerance = lookup(QStringLiteral("stackCmpMaxOffset"), timingDefaults.stackTolerance).toUInt();
    t.stackTolerance = tolerance >= 5 ? timingDefaults.stackTolerance : tolerance;
    return t;
}

bool memoryLogWanted(const QString &applicationName)
{
    return isMainApplication(applicationName.toLower());
}
