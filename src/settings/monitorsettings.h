// The registry-backed settings store: the plug-in key
// HKEY_CURRENT_USER\SOFTWARE\Tarnwell\Viveze\6.0\plugins\lagscout and its
// subkey named after the application type, which overrides it. Reads come
// from the monitor thread while it runs; the application group is replaced
// only by a monitoring start, which never overlaps a running loop, so the
// two objects need no lock.
#pragma once

#include <QScopedPointer>
#include <QSettings>
#include <QString>
#include <QVariant>

class KMonitorSettings
{
public:
    // The single store; creates `base` on first call (thread-safe).
    static KMonitorSettings &instance();

    // Application subkey first, then the plug-in key, then defaultValue.
    QVariant lookup(const QString &key, const QVariant &defaultValue) const;

    // Destroys the previous application group (flushing its writes) and
    // opens the subkey named appType.
    void replaceAppGroup(const QString &appType);
    QSettings *appGroup() const { return m_appGroup.data(); }

    QString infoPercent() const; // "infopercent", default "1,1"

    // Writers of the dump quota family (application subkey only).
    void setDumpDayTimes(int count);
    void setDumpDate(int day);

private:
    KMonitorSettings();
    QScopedPointer<QSettings> m_base;
    QScopedPointer<QSettings> m_appGroup;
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
InstallDirectories installDirectories();
