// Reads back what the stand-ins journalled (see standins/journal/journal.h).
//
// Every read also looks for the monitor's thread-check lines in the log
// (base/threadbinding.h): a test that reads the journal fails on any such
// line, so no test of the log or the journal lets a wrong-thread call pass
// unseen. A test that makes such calls on purpose says so first
// (expectThreadMisses()) and reads them with threadMissLines().
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

class JournalReader
{
public:
    explicit JournalReader(const QString &dir) : m_dir(dir) {}

    // All records, oldest first, optionally only those of one source and call.
    QList<QJsonObject> records(const QString &source = QString(), const QString &call = QString()) const;

    // Events posted to the data-collection stand-in under that name, oldest first.
    QList<QJsonObject> events(const QString &name) const;

    // The messages of the log lines that reached the log stand-in, oldest first.
    QStringList logMessages() const;

    // The thread-check lines of the log, oldest first (a reader not told to
    // expect them still fails on them, as every read does).
    QStringList threadMissLines() const;
    void expectThreadMisses() { m_threadMissesExpected = true; }

    QString dir() const { return m_dir; }

private:
    void failOnThreadMisses(const QList<QJsonObject> &all) const;

    QString m_dir;
    bool m_threadMissesExpected = false;
    mutable bool m_threadMissReported = false; // one failure per reader, not one per poll
};
