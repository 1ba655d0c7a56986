#include "journalreader.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QtTest>

#include "base/threadbinding.h"

#include <algorithm>

namespace {

bool isLogRecord(const QJsonObject &rec)
{
    return rec.value(QStringLiteral("src")).toString() == QLatin1String("qmxlite")
        && rec.value(QStringLiteral("call")).toString() == QLatin1String("log");
}

QString messageOf(const QJsonObject &rec)
{
    return rec.value(QStringLiteral("args")).toObject().value(QStringLiteral("message")).toString();
}

bool isThreadMiss(const QJsonObject &rec)
{
    return isLogRecord(rec) && messageOf(rec).startsWith(QLatin1String(kThreadMissPrefix));
}

} // namespace

void JournalReader::failOnThreadMisses(const QList<QJsonObject> &all) const
{
    if (m_threadMissesExpected || m_threadMissReported)
        return;
    for (const QJsonObject &rec : all) {
        if (!isThreadMiss(rec))
            continue;
        m_threadMissReported = true;
        const QByteArray text = "a monitor-thread operation ran on another thread: " + messageOf(rec).toUtf8();
        // Outside a test function (a benchmark reads the journal too) there
        // is no test to fail: the line is still shown.
        if (QTest::currentTestFunction())
            QTest::qFail(text.constData(), __FILE__, __LINE__);
        else
            qWarning("%s", text.constData());
        return;
    }
}

QList<QJsonObject> JournalReader::records(const QString &source, const QString &call) const
{
    QList<QJsonObject> all;
    QList<QJsonObject> logLines;
    const QDir dir(m_dir);
    for (const QString &name : dir.entryList({QStringLiteral("*.jsonl")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject rec = QJsonDocument::fromJson(line).object();
            if (isLogRecord(rec))
                logLines.append(rec);
            if (!source.isEmpty() && rec.value(QStringLiteral("src")).toString() != source)
                continue;
            if (!call.isEmpty() && rec.value(QStringLiteral("call")).toString() != call)
                continue;
            all.append(rec);
        }
    }
    failOnThreadMisses(logLines);
    std::stable_sort(all.begin(), all.end(), [](const QJsonObject &a, const QJsonObject &b) {
        const double ta = a.value(QStringLiteral("t")).toDouble(), tb = b.value(QStringLiteral("t")).toDouble();
        if (ta != tb)
            return ta < tb;
        if (a.value(QStringLiteral("pid")) != b.value(QStringLiteral("pid")))
            return a.value(QStringLiteral("pid")).toDouble() < b.value(QStringLiteral("pid")).toDouble();
        return a.value(QStringLiteral("seq")).toInt() < b.value(QStringLiteral("seq")).toInt();
    });
    return all;
}

QList<QJsonObject> JournalReader::events(const QString &name) const
{
    QList<QJsonObject> out;
    // The event's name lies inside args, out of reach of the filters of records(), so it is
    // compared here.
    for (const QJsonObject &rec : records(QStringLiteral("qmxlite"), QStringLiteral("postGeneralEvent")))
        if (rec.value(QStringLiteral("args")).toObject().value(QStringLiteral("name")).toString() == name)
            out.append(rec.value(QStringLiteral("args")).toObject());
    return out;
}

QStringList JournalReader::logMessages() const
{
    QStringList out;
    for (const QJsonObject &rec : records(QStringLiteral("qmxlite"), QStringLiteral("log")))
        out.append(rec.value(QStringLiteral("args")).toObject().value(QStringLiteral("message")).toString());
    return out;
}

QStringList JournalReader::threadMissLines() const
{
    QStringList out;
    for (const QString &message : logMessages())
        if (message.startsWith(QLatin1String(kThreadMissPrefix)))
            out.append(message);
    return out;
}
