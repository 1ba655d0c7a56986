// The journal every stand-in writes: one JSON object a line, in a file per
// stand-in and process under the folder named by LAGSCOUT_JOURNAL, so tests
// (and the demo) can read back what the suite's libraries and programs were
// asked to do. Without LAGSCOUT_JOURNAL nothing is recorded.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace standin {

// Appends {"src": source, "call": call, "pid": .., "seq": .., "t": .., "args": args}.
// Thread-safe; each record is flushed to the system at once, so a process
// killed right after still leaves its records behind. The file is closed
// again after each record, unless LAGSCOUT_JOURNAL_KEEP_OPEN is 1 (the host
// stand-in sets it for itself: it keeps one journal folder for its life).
void record(const QString &source, const QString &call, const QJsonObject &args = QJsonObject());

// The journal folder, empty when none is set.
QString journalDir();

// A stand-in's switch from the environment: LAGSCOUT_<name>, or fallback.
// The value "<empty>" stands for the empty text (Windows drops empty variables).
QString setting(const char *name, const QString &fallback = QString());

// Native path of the folder holding the module that contains address.
QString moduleFolder(const void *address);

} // namespace standin
