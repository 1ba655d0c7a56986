#include "diagnostics/blockinfo.h"
#include "base/textparts.h"
#include "diagnostics/waitchain.h"

#include <QDir>
#include <QSettings>
#include <QStringList>

namespace {

const QString &suitePrefix()
{
    static const QString prefix = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\");
    return prefix;
}

// The key and nine levels of subkeys below it.
constexpr quint32 maxExportDepth = 10;

} // namespace

QString registrySnapshotHeader() { return QStringLiteral("Windows Registry Editor Version 5.00\n"); }

QString applicationSettingsKeyPath(const QString &appType)
{
    return QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout\\") + appType;
}

// The temporary directory as Qt gives it (forward slashes), then native
// separators; Windows accepts the mixture.
QString blockInfoDirectory(const QString &traceId)
{
    return QDir::temp().absolutePath() + QDir::separator() + traceId;
}

QString blockInfoFilePath(const QString &traceId)
{
    return blockInfoDirectory(traceId) + QDir::separator() + QStringLiteral("blockinfo.json");
}

QString registrySnapshotFilePath(const QString &traceId)
{
    return blockInfoDirectory(traceId) + QDir::separator() + QStringLiteral("lagscout_reginfo.txt");
}

void exportRegistryKey(const QString &keyPath, QString &text, quint32 depth)
{
    ++depth;
    if (depth > maxExportDepth)
        return;
    if (keyPath.isEmpty() || !keyPath.contains(suitePrefix(), Qt::CaseInsensitive))
        return;
    const QString rest = keyPath.right(keyPath.length() - suitePrefix().length());
    if (rest.isEmpty())
        return;
    const QStringList parts = nonEmptyParts(rest, QLatin1Char('\\'));
    if (parts.isEmpty())
        return;

    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tarnwell"), parts.first());
    QString currentPath = suitePrefix() + parts.first();
    for (int i = 1; i < parts.size(); ++i) {
        settings.beginGroup(parts.at(i));
        currentPath += QDir::separator() + parts.at(i);
    }

    text += QLatin1Char('[') + keyPath + QStringLiteral("]\n");
    // Joined rather than substituted, so a '%' sequence inside a value's name
    // is never taken for a placeholder (and no multi-argument arg(), whose
    // Qt 5.15 inline form calls into API that Qt 5.12 lacks).
    for (const QString &name : settings.childKeys())
        text += QLatin1Char('"') + name + QStringLiteral("\" = \"") + settings.value(name).toString()
            + QStringLiteral("\"\n");
    for (const QString &group : settings.childGroups())
        exportRegistryKey(currentPath + QDir::separator() + group, text, depth);
}
