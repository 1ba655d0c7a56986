// Reads back what the stand-ins journalled (see standins/journal/journal.h).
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

    QString dir() const { return m_dir; }

private:
    QString m_dir;
};
