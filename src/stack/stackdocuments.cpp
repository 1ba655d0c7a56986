/*
 * Turns the facts of a hang into compact JSON bytes placed in the caller's out argument; nothing
 * here writes to disk. The crash document is built in layers: fixed facts first, then document
 * counters read from the registry, then the caller's extra fields, and a later layer replaces a
 * member of the same name. The stack document is a direct conversion of one sample. The two
 * builders share no state, only the text() conversions.
 */
#include "stack/stackdocuments.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>

#include "environment/applicationtype.h"
#include "platform/lumo.h"
#include "base/compactjson.h"

#include <json/json.h>

namespace {

Json::Value text(const QString &s) { return Json::Value(s.toStdString()); }
Json::Value text(const std::string &s) { return Json::Value(s); }

} // namespace

QString documentCounterPath(const QString &appType)
{
    return QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\%1\\ExceptExitOp").arg(appType);
}

QString documentCounterValueName(quint32 pid) { return QStringLiteral("info.%1.yst").arg(pid); }

// Parts are matched to names by position: "3|1|2|4|0|5|1|a|b|9" gives doc_count 3 through
// is_doc_modified 1 and play_doc_count 9, while "a" and "b" are passed over. With 7 to 9 parts
// play_doc_count is absent.
QMap<QString, QString> documentCounterMembers(const QString &value)
{
    static const char *const names[] = {"doc_count",       "dirty_doc_count", "proc_run_state", "doc_start_count",
                                        "added_doc_count", "saved_doc_count", "is_doc_modified"};
    QMap<QString, QString> members;
    if (value.isEmpty())
        return members;
    // Empty parts must stay, because dropping one would shift the later values onto the wrong
    // names.
    const QStringList parts = value.split(QLatin1Char('|'), QString::KeepEmptyParts);
    if (parts.size() < 7)
        return members;
    for (int i = 0; i < 7; ++i)
        members.insert(QLatin1String(names[i]), parts[i]);
    if (parts.size() >= 10)
        members.insert(QStringLiteral("play_doc_count"), parts[9]);
    return members;
}

void buildCrashInfo(const QString &crashProj, const QString &traceId, const QString &appVer,
                    const QString &openDocId, const QString &launchDrive, const QString &systemDrive,
                    int restartApp, QByteArray &out, const QMap<QString, QString> &extraFields)
{
    Json::Value root(Json::objectValue);
    root["buildid"] = text(lumo::info::buildId());
    root["crashtype"] = "7";
    root["traceid"] = text(traceId);
    root["crashproj"] = text(crashProj);
    root["expprocess"] = text(QCoreApplication::applicationName());
    root["appver"] = text(appVer);
    root["launchdrive"] = text(launchDrive);
    root["systemdrive"] = text(systemDrive);
    root["restartapp"] = text(QString::number(restartApp));
    if (!openDocId.isEmpty())
        root["opendocid"] = text(openDocId);

    if (isMainApplication(crashProj)) {
        // crashProj doubles as the application part of the registry path. A missing value reads as
        // an empty string, which yields no members.
        QSettings counters(documentCounterPath(crashProj), QSettings::NativeFormat);
        const QString value =
            counters.value(documentCounterValueName(quint32(QCoreApplication::applicationPid()))).toString();
        const QMap<QString, QString> members = documentCounterMembers(value);
        for (auto it = members.cbegin(); it != members.cend(); ++it)
            root[it.key().toStdString()] = text(it.value());
    }

    for (auto it = extraFields.cbegin(); it != extraFields.cend(); ++it) {
        if (!it.key().isEmpty())
            root[it.key().toStdString()] = text(it.value());
    }
    out = compactJson(root);
}

void buildStackWalkInfo(const KCallStackSample &sample, QByteArray &out)
{
    Json::Value root(Json::objectValue);

    // Starts as null and becomes an array at the first append, so a sample without frames keeps
    // null rather than an empty array.
    Json::Value frames(Json::nullValue);
    for (const StackFrame &frame : sample.frames) {
        Json::Value item(Json::objectValue);
        item["ImageName"] = text(frame.moduleName);
        item["offset"] = Json::Value(Json::UInt64(frame.offset));
        frames.append(item);
    }
    root["allFrame"] = frames;

    // Likewise null until the first keyed assignment turns it into an object.
    Json::Value images(Json::nullValue);
    for (const auto &entry : sample.images) {
        const ImageInfo &info = entry.second;
        Json::Value item(Json::objectValue);
        item["CVData"] = text(info.pdbName);
        item["ImagePath"] = text(info.path);
        // Written as a decimal string, unlike the frame offset, which is a JSON number.
        item["ImageSize"] = text(std::to_string(info.imageSize));
        item["PdbSig70"] = text(info.pdbSignature);
        images[entry.first] = item;
    }
    root["allImage"] = images;

    root["chainid"] = text(sample.chainId);
    root["chainmodule"] = text(sample.chainModule);
    root["errInfo"] = text(sample.errorInfo);
    out = compactJson(root);
}
