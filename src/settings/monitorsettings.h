// The registry-backed settings store: the plug-in key
// HKEY_CURRENT_USER\SOFTWARE\Tarnwell\Viveze\6.0\plugins\lagscout and its
// subkey named after the application type, which overrides it. Reads come
// from the monitor thread while it runs; the application group is replaced
// only by a monitoring start, which never overlaps a running loop, so the
// two objects need no lock.
//
// Failure results: an absent key (or an absent plug-in key) gives the
// default the caller passes; a value of the wrong type converts the Qt way
// (0 for numbers, false for booleans). A malformed gate stays closed.
//
// Keys, with the default each reader passes (the reader owns its default):
//   sampleRate 30000, sampleRateHigh 3000, responseRate 30000,
//   responseRateHigh 2000, detectionTimeoutRate 16000,
//   responseTimeoutRate 6000 (all ms); highFreqDetEnabled "1";
//   stallMsEnabled "1" (read once per start);
//   stackCmpMaxOffset 2; responseHighFreqDetPercent "1,10";
//   responseLagDate/responseLagDayTimes 0, responseLagMaxTimes 2,
//   responseLagMaxDayTimes 2; responseInfoDate/responseDayTimes 0,
//   responseMaxTimes 6, responseMaxDayTimes 6 (both read once per process);
//   infopercent "1,1"; responseDumpDate/responseDumpDayTimes 0,
//   responseDumpMaxTimes 2, responseDumpMaxDayTimes 2, responseDumpEnable "1",
//   responseDumpPercent "1,1000", responseRecoverDumpEnable "1",
//   responseRecoverDumpPercent "1,1000"; responseStackWalkEnable "1",
//   responseStartStackWalkPercent "1,1"; dumppercent "1,1"; terminable,
//   dumpable, sampleProperties, userestart, cpuCoreLimit, limitProcessor,
//   singleProcessorLimit, virtualMemoryLimit, handleLimit, gdiLimit,
//   userObjectLimit, restartedTimes: empty strings.
#pragma once

#include <QScopedPointer>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <mutex>

class KMonitorSettings
{
public:
    // The single store; creates `base` on first call (thread-safe).
    static KMonitorSettings &instance();

    // Application subkey first (a present value wins, even an empty
    // string), then the plug-in key, then defaultValue.
    QVariant lookup(const QString &key, const QVariant &defaultValue) const;

    // Destroys the previous application group (flushing its writes) and
    // opens the subkey named appType. Writers use appGroup() only, so
    // counters always land in the application's subkey. Both settings
    // objects hold their registry keys open: keys deleted and created again
    // behind them (TestEnv::clearRegistry) are seen only after the next
    // replaceAppGroup, which reopens the plug-in key too.
    void replaceAppGroup(const QString &appType);
    QSettings *appGroup() const { return m_appGroup.data(); }

    QString infoPercent() const; // "infopercent", default "1,1"

    // Writers of the dump quota family (application subkey only; nothing
    // is written while no group is open).
    void setDumpDayTimes(int count);
    void setDumpDate(int day);

private:
    KMonitorSettings();
    KMonitorSettings(const KMonitorSettings &) = delete;
    KMonitorSettings &operator=(const KMonitorSettings &) = delete;
    QScopedPointer<QSettings> m_base;
    QScopedPointer<QSettings> m_appGroup;
};

// A setting looked up on the first call of value() and kept for the rest of
// the object's life; as a function-local static it is read once per process
// (later registry changes take effect in the next process). Thread-safe.
//     static KOncePerProcessSetting maxTimes("responseMaxTimes", 6);
//     const int limit = maxTimes.value().toInt();
class KOncePerProcessSetting
{
public:
    KOncePerProcessSetting(const QString &key, const QVariant &defaultValue);
    QVariant value() const;

private:
    QString m_key;
    QVariant m_default;
    mutable QVariant m_value;
    mutable std::once_flag m_once;
};

// The plug-in key as a native settings path.
QString pluginSettingsPath();

// A gate "n,d" passes with probability n/d, drawn from the system's secure
// generator. Anything but two non-empty parts, or a denominator that is zero
// or not a number, keeps it closed.
bool passesPercentGate(const QString &value);
// The same decision for a given random number (no generator involved).
bool percentGateDecision(const QString &value, quint32 random);

struct InstallDirectories {
    QString installDir; // parent of "installroot", absolute, native separators
    QString homeDir;    // the suite's home directory
    bool valid = false; // both known
};
// Reads the registry each call; the caller keeps the result.
InstallDirectories installDirectories();
