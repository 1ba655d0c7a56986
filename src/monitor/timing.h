// The bounds a monitoring run reads once when it starts: sampling rates,
// the hung-window scan and re-check intervals, the hang durations of the
// response events, high-frequency detection and the stack tolerance.
//
// Pure: the settings come through a lookup function and the options through
// a parsed command line, so every bound can be checked without a registry.
// Values that are absent or not numbers fall back quietly to the defaults
// below; nothing here fails.
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>

// Registry settings as the settings store answers them: the value of key,
// or defaultValue when it is set nowhere.
using SettingsLookup = std::function<QVariant(const QString &key, const QVariant &defaultValue)>;

// The options of a run, looked up without regard to case: the table of
// KCommandLineParser::options() (lower-case name -> value).
class RunOptions
{
public:
    RunOptions() = default;
    explicit RunOptions(const QMap<QString, QString> &lowerCaseOptions) : m_options(lowerCaseOptions) {}

    bool contains(const QString &name) const { return m_options.contains(name.toLower()); }
    QString value(const QString &name) const { return m_options.value(name.toLower()); }
    // The value read as a base-10 integer; 0 when absent or not a number.
    int intValue(const QString &name) const;

private:
    QMap<QString, QString> m_options;
};

// The probe's bounds, in ticks (passes of about a second). The defaults are
// what loopTiming() reads when nothing is set.
struct ProbeConfig {
    int scanInterval = 30;      // ticks between searches for a hung window
    int recheckInterval = 2;    // ticks between re-checks of a tracked window
    int detectionTimeout = 16;  // hang duration of the detection-timeout event
    int responseTimeout = 6;    // hang duration of the response-timeout event
    bool highFreqDetection = true;
};

// The property sampler's bounds, in ticks; defaults as for ProbeConfig.
struct SamplerConfig {
    int normalInterval = 30;    // ticks between samples at the normal rate
    int highInterval = 3;       // ticks between samples at the high rate
    int avgTimes = 10;          // samples counted in one high-rate phase
};

struct LoopTiming {
    SamplerConfig sampler;
    ProbeConfig probe;
    quint32 stackTolerance = 2; // 0..4
};

// probeEnabled: the command line asks for the responsiveness probe
// ("PRESPONSE_TIME" present).
LoopTiming loopTiming(const SettingsLookup &lookup, const RunOptions &options, bool probeEnabled);

// The memory line is written only for the three main applications, once
// every 60 passes (passes 60, 120, ...).
bool memoryLogWanted(const QString &applicationName);
inline bool memoryLineDue(quint64 tickCount) { return tickCount != 0 && tickCount % 60 == 0; }
