// A sandbox for one test: a journal folder and a stand-in suite tree
// (office home, Tarnwell home, framework, resource and plug-in folders) in a
// temporary directory, published to the stand-ins through the environment
// of this process and of every child it starts. Destroying it restores the
// variables it changed.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

class TestEnv
{
public:
    TestEnv();
    ~TestEnv();

    bool isValid() const { return m_dir.isValid(); }
    QString root() const;                  // native path of the sandbox
    QString path(const QString &sub) const; // native path inside it
    QString journalDir() const { return path(QStringLiteral("journal")); }
    QString binDir() const;                // where the project's programs and DLLs are

    // Sets LAGSCOUT_<name> for this process and its children.
    void set(const char *name, const QString &value);
    void unset(const char *name);

    // Removes the Tarnwell registry trees the system and the stand-ins use,
    // so each test starts from absent settings.
    static void clearRegistry();

    // Writes a value under HKEY_CURRENT_USER\<keyPath> (backslashes).
    static void setRegistryValue(const QString &keyPath, const QString &name, const QVariant &value);
    static QVariant registryValue(const QString &keyPath, const QString &name);

private:
    QTemporaryDir m_dir;
    QHash<QByteArray, QByteArray> m_saved;
    QList<QByteArray> m_unsetAtEnd;
};

// The plug-in key under HKEY_CURRENT_USER.
inline QString pluginKeyPath() { return QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout"); }

// Timings of the repeated-hang runs (soak, pass benchmark): a scan every 5
// ticks, re-checks every tick, high-frequency detection on, so each hang is
// captured and handed over.
inline void setQuickHangTimings()
{
    const QVariantMap quick{{"responseRate", 5000},        {"responseRateHigh", 1000},
                            {"responseTimeoutRate", 3000}, {"detectionTimeoutRate", 6000},
                            {"responseHighFreqDetPercent", "1,1"}, {"highFreqDetEnabled", 1}};
    for (auto it = quick.constBegin(); it != quick.constEnd(); ++it)
        TestEnv::setRegistryValue(pluginKeyPath(), it.key(), it.value());
}
