#include "environment/applicationtype.h"

#include "base/textparts.h"
#include "platform/lumo.h"
#include "platform/qmxlite.h"
#include "base/commandlineparser.h"

#include <QCoreApplication>
#include <QHash>

namespace {

const QLatin1String previewSuffix("-preview");

bool hostIsSuiteShell()
{
    return QCoreApplication::applicationName() == QLatin1String("zynoffice");
}

// Posts one of the start-up status events; false when there is no
// data-collection service to take it.
bool postStatusEvent(const QString &name, const QHash<QString, QString> &fields)
{
    KDcInfoC *service = KDcInfoC::instance();
    if (!service)
        return false;
    service->postGeneralEvent(name, fields, 0, 0, KDcProbabilityPerMille, true);
    return true;
}

} // namespace

QStringList coreTypes()
{
    return {QStringLiteral("orbiel"), QStringLiteral("zyn"), QStringLiteral("zyncalc"), QStringLiteral("zynshow"),
            lumo::componentTypeName(lumo::KComponentTypeReader), QStringLiteral("pictor")};
}

QStringList knownTypes()
{
    return coreTypes() + QStringList{QStringLiteral("zynoffice"), QStringLiteral("cirro"), QStringLiteral("zyninfo")};
}

// Components hosted by a generic program are told apart by their command
// line; each test that matches overrides the previous one, so the last wins.
QString determineApplicationType(const QString &applicationName, const QString &processCommandLine)
{
    const QStringList known = knownTypes();
    QString type;
    if (known.contains(applicationName, Qt::CaseInsensitive))
        type = applicationName;

    auto has = [&processCommandLine](const char *text) {
        return processCommandLine.contains(QLatin1String(text), Qt::CaseInsensitive);
    };
    if (has("blipstat_entry.rb"))
        type = QStringLiteral("kblipper");
    if (has("Tarnwell.Viveze.glimpse"))
        type = QStringLiteral("glimpse");
    if (has("\\zynofd.exe") || has("/ofd"))
        type = QStringLiteral("ofd");
    if (has("/orbiel"))
        type = QStringLiteral("orbiel");

    if (known.contains(type, Qt::CaseInsensitive) && has("/Preview"))
        type += previewSuffix;
    return type;
}

// A preview instance reads the arguments of its application; "common"
// serves only the core types, so the first group naming the target wins.
QString selectArguments(const QString &commandLine, const QString &appType)
{
    QString target = appType;
    if (target.endsWith(previewSuffix, Qt::CaseInsensitive))
        target.chop(previewSuffix.size());
    const bool isCore = coreTypes().contains(target, Qt::CaseSensitive);

    for (const QString &argument : splitCommandLine(commandLine)) {
        const QStringList parts = nonEmptyParts(argument, QLatin1Char('!'));
        if (parts.size() != 2)
            continue;
        for (const QString &name : nonEmptyParts(parts.first(), QLatin1Char('+'))) {
            if (name.compare(target, Qt::CaseInsensitive) == 0)
                return parts.last();
            if (isCore && name.compare(QLatin1String("common"), Qt::CaseInsensitive) == 0)
                return parts.last();
        }
    }
    return QString();
}

void postAddinStatusEvent()
{
    if (!hostIsSuiteShell())
        return;
    lumo::KPluginsSettings settings(QSettings::UserScope);
    settings.beginGroup(QStringLiteral("knixie"));
    if (settings.value(QStringLiteral("enablenixie"), 0).toInt() == 0)
        return;
    const int failFlag = settings.value(QStringLiteral("enablefailflag"), 0).toInt();
    const QHash<QString, QString> fields{
        {QStringLiteral("enablefailflag"), failFlag == 1 ? QStringLiteral("1") : QStringLiteral("0")}};
    postStatusEvent(QStringLiteral("stability_knixieenablefail"), fields);
}

// The trace recorder leaves its last status for us; it is reported once and
// then removed.
void postTraceRecorderStatusEvent()
{
    if (!hostIsSuiteShell())
        return;
    lumo::KPluginsSettings settings(QSettings::UserScope);
    settings.beginGroup(QStringLiteral("ktracecap"));
    if (!settings.contains(QStringLiteral("status")) || !settings.contains(QStringLiteral("Enabled"))
        || settings.value(QStringLiteral("Enabled"), 0).toInt() == 0)
        return;
    const QHash<QString, QString> fields{
        {QStringLiteral("status"), QStringLiteral("%1").arg(settings.value(QStringLiteral("status"), 0).toInt())}};
    // Kept for the next start when nobody took it.
    if (postStatusEvent(QStringLiteral("stability_tracecap_status"), fields))
        settings.remove(QStringLiteral("status"));
}
