// Two rules of reading settings, options and records that every subsystem
// shares: a text split at a separator with the empty parts dropped, and a
// base-10 number that is 0 when the text is not one.
//
// Pure and thread-safe; nothing here fails.
#pragma once

#include <QChar>
#include <QString>
#include <QStringList>

// The parts of text between separators, empty ones dropped. (Spelled so
// that it builds against Qt 5.15 and runs on 5.12: the enumeration Qt 5.14
// moved the split behaviour to does not exist there.)
QStringList nonEmptyParts(const QString &text, QChar separator);

// text as a signed or unsigned base-10 integer; 0 when it is not one (out of
// range, blanks, other characters, or empty).
qint32 decimalInt(const QString &text);
quint32 decimalUInt(const QString &text);
