#include "settings/monitorsettings.h"

#include "base/textparts.h"
#include "platform/lumo.h"

#include <QDir>
#include <QStringList>

#include <stdlib.h> // rand_s (_CRT_RAND_S is defined for the whole build)

KMonitorSettings::KMonitorSettings()
    : m_base(new QSettings(pluginSettingsPath(), QSettings::NativeFormat))
{
}

KMonitorSettings &KMonitorSettings::instance()
{
    // Deliberately leaked: the monitor thread may still read settings while
    // the host runs its static destructors.
    static KMonitorSettings *store = new KMonitorSettings;
    return *store;
}

QVariant KMonitorSettings::lookup(const QString &key, const QVariant &defaultValue) const
{
    if (m_appGroup && m_appGroup->contains(key))
        return m_appGroup->value(key);
    if (m_base)
        return m_base->value(key, defaultValue);
    return defaultValue;
}

void KMonitorSettings::replaceAppGroup(const QString &appType)
{
    // The old object goes first so that its pending writes reach the
    // registry before the new one reads.
    m_appGroup.reset();
    // QSettings keeps its registry key open: a plug-in key deleted and
    // written again since the last start would stay invisible through the
    // old handle, so a start opens the plug-in key afresh as well.
    m_base.reset(new QSettings(pluginSettingsPath(), QSettings::NativeFormat));
    m_appGroup.reset(new QSettings(pluginSettingsPath(), QSettings::NativeFormat));
    m_appGroup->beginGroup(appType);
}

QString KMonitorSettings::infoPercent() const
{
    return lookup(QStringLiteral("infopercent"), QStringLiteral("1,1")).toString();
}

void KMonitorSettings::setDumpDayTimes(int count)
{
    if (m_appGroup)
        m_appGroup->setValue(QStringLiteral("responseDumpDayTimes"), count);
}

void KMonitorSettings::setDumpDate(int day)
{
    if (m_appGroup)
        m_appGroup->setValue(QStringLiteral("responseDumpDate"), day);
}

KOncePerProcessSetting::KOncePerProcessSetting(const QString &key, const QVariant &defaultValue)
    : m_key(key), m_default(defaultValue)
{
}

QVariant KOncePerProcessSetting::value() const
{
    // An exception cannot leave a std::call_once body with this toolchain
    // (it would end the host): a failed read keeps the default for the
    // process.
    std::call_once(m_once, [this]() noexcept {
        try {
            m_value = KMonitorSettings::instance().lookup(m_key, m_default);
        } catch (...) {
            m_value = m_default;
        }
    });
    return m_value;
}

QString pluginSettingsPath()
{
    return QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout");
}

bool percentGateDecision(const QString &value, quint32 random)
{
    const QStringList parts = nonEmptyParts(value, QLatin1Char(','));
    if (parts.size() != 2)
        return false;
    // Non-numbers convert to 0; a zero divisor would fault, so it closes
    // the gate like any other unusable denominator.
    const quint32 divisor = quint32(decimalInt(parts.at(1)));
    if (divisor == 0)
        return false;
    const int numerator = decimalInt(parts.at(0));
    return qint32(random % divisor) < numerator;
}

bool passesPercentGate(const QString &value)
{
    unsigned int random = 0;
    if (rand_s(&random) != 0)
        random = 0;
    return percentGateDecision(value, random);
}

InstallDirectories installDirectories()
{
    QSettings suite(QSettings::NativeFormat, QSettings::UserScope,
                    QStringLiteral("tarnwell"), QStringLiteral("Viveze"));
    suite.beginGroup(QStringLiteral("6.0"));
    suite.beginGroup(QStringLiteral("Common"));
    const QString installRoot = suite.value(QStringLiteral("installroot")).toString();

    // An empty path is the current directory to QDir, so an absent value
    // gives the parent of the current directory.
    QDir dir(installRoot);
    dir.cdUp();

    InstallDirectories result;
    result.installDir = QDir::toNativeSeparators(dir.absolutePath());
    result.homeDir = lumo::dirs::tarnwellHome();
    result.valid = !result.installDir.isEmpty() && !result.homeDir.isEmpty();
    return result;
}
