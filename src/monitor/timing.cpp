#include "monitor/timing.h"

namespace {

int settingInt(const SettingsLookup &lookup, const char *key, int defaultValue)
{
    return lookup(QString::fromLatin1(key), defaultValue).toInt();
}

// Rates are in milliseconds; a tick is a second, truncated toward zero.
int ticks(int milliseconds) { return milliseconds / 1000; }

int averagingCount(const RunOptions &options)
{
    if (!options.contains(QStringLiteral("avgtimes")))
        return 10;
    const int n = options.intValue(QStringLiteral("avgtimes"));
    return n >= 1 && n <= 9 ? n : 10;
}

} // namespace

int RunOptions::intValue(const QString &name) const
{
    bool ok = false;
    const int n = value(name).toInt(&ok, 10);
    return ok ? n : 0;
}

LoopTiming loopTiming(const SettingsLookup &lookup, const RunOptions &options, bool probeEnabled)
{
    LoopTiming t;

    int sampleRate = settingInt(lookup, "sampleRate", 30000);
    const int sampleRateHigh = settingInt(lookup, "sampleRateHigh", 3000);
    if (sampleRate == 0 && options.contains(QStringLiteral("samplerate")))
        sampleRate = options.intValue(QStringLiteral("samplerate"));
    // The normal rate is always slower than the high rate.
    if (sampleRate <= sampleRateHigh)
        sampleRate = sampleRateHigh + 1000;

    t.avgTimes = averagingCount(options);

    int responseRate = settingInt(lookup, "responseRate", 30000);
    if (responseRate == 0)
        responseRate = probeEnabled ? options.intValue(QStringLiteral("PRESPONSE_TIME")) : 5000;
    // IsHungAppWindow needs about five seconds of silence to answer true, so
    // scanning more often would only cost time.
    if (responseRate < 5000)
        responseRate = 5000;

    int detectionTimeoutRate = settingInt(lookup, "detectionTimeoutRate", 16000);
    if (detectionTimeoutRate == 0)
        detectionTimeoutRate = options.intValue(QStringLiteral("DETECTION_TIMEOUT"));
    int responseTimeoutRate = settingInt(lookup, "responseTimeoutRate", 6000);
    if (responseTimeoutRate == 0)
        responseTimeoutRate = options.intValue(QStringLiteral("PRESPONSE_TIMEOUT"));
    const int responseRateHigh = settingInt(lookup, "responseRateHigh", 2000);

    t.normalInterval = ticks(sampleRate);
    t.highInterval = ticks(sampleRateHigh);
    t.scanInterval = ticks(responseRate);
    t.recheckInterval = ticks(responseRateHigh);
    t.detectionTimeout = ticks(detectionTimeoutRate);
    t.responseTimeout = ticks(responseTimeoutRate);

    t.highFreqDetection = lookup(QStringLiteral("highFreqDetEnabled"), QStringLiteral("1")).toBool();
    const quint32 tolerance = lookup(QStringLiteral("stackCmpMaxOffset"), 2).toUInt();
    t.stackTolerance = tolerance >= 5 ? 2 : tolerance;
    return t;
}

bool memoryLogWanted(const QString &applicationName)
{
    const QString name = applicationName.toLower();
    return name == QLatin1String("zynshow") || name == QLatin1String("zyncalc") || name == QLatin1String("zyn");
}
