// What the host stand-in journalled, read back for the end-to-end tests of
// the plug-in boundary.
#pragma once

#include <QtTest>

#include "support/hostprocess.h"
#include "support/journalreader.h"

namespace pluginhost {

const int hostGuardMs = 120000; // hang guard for one host run
// A start that keeps the monitoring loop running until it is stopped.
const QString monitoringStart = QStringLiteral("zyn.exe zyn!/PRESPONSE_TIME");

inline QJsonObject argsOf(const QJsonObject &record)
{
    return record.value("args").toObject();
}

inline QList<QJsonObject> hostRecords(const JournalReader &journal, const char *call)
{
    QList<QJsonObject> list;
    for (const QJsonObject &record : journal.records(QStringLiteral("host"), QLatin1String(call)))
        list.append(argsOf(record));
    return list;
}

// Thread counts journalled by the host's "measure" steps (and after its
// event loop), by label.
inline QMap<QString, int> threadCounts(const JournalReader &journal)
{
    QMap<QString, int> counts;
    for (const QJsonObject &args : hostRecords(journal, "resources"))
        counts.insert(args.value("label").toString(), args.value("threads").toInt());
    return counts;
}

// Each measure's threads ("<id>@<module>+0x<offset>" of their start), for
// the message of a count that is off.
inline QByteArray threadLists(const JournalReader &journal)
{
    QStringList lines;
    for (const QJsonObject &args : hostRecords(journal, "resources"))
        lines.append(args.value("label").toString() + QStringLiteral(": ") + args.value("threadList").toString());
    return lines.join(QStringLiteral(" | ")).toUtf8();
}

inline void checkEndedCleanly(HostProcess &host, const JournalReader &journal)
{
    QCOMPARE(host.exitCode(), 0u);
    QCOMPARE(hostRecords(journal, "exit").size(), 1);
}

} // namespace pluginhost
