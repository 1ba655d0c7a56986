// Not built yet: settings store.
#include "settings/monitorsettings.h"

KMonitorSettings::KMonitorSettings() = default;
KMonitorSettings &KMonitorSettings::instance() { static KMonitorSettings s; return s; }
QVariant KMonitorSettings::lookup(const QString &, const QVariant &defaultValue) const { return defaultValue; }
void KMonitorSettings::replaceAppGroup(const QString &) {}
QString KMonitorSettings::infoPercent() const { return QStringLiteral("1,1"); }
void KMonitorSettings::setDumpDayTimes(int) {}
void KMonitorSettings::setDumpDate(int) {}
QString pluginSettingsPath() { return QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout"); }
bool passesPercentGate(const QString &) { return false; }
bool percentGateDecision(const QString &, quint32) { return false; }
InstallDirectories installDirectories() { return {}; }
