/*
 * Turns loosely formed text into parts and numbers, with no error path.
 */
#include "base/textparts.h"

QStringList nonEmptyParts(const QString &text, QChar separator)
{
    QStringList parts = text.split(separator, QString::KeepEmptyParts);
    // A null QString equals an empty one, so this drops every empty part.
    parts.removeAll(QString());
    return parts;
}

qint32 decimalInt(const QString &text)
{
    bool ok = false;
    const qint32 n = text.toInt(&ok, 10);
    // "12x" gives 0, not 12.
    return ok ? n : 0;
}

quint32 decimalUInt(const QString &text)
{
    bool ok = false;
    const quint32 n = text.toUInt(&ok, 10);
    return ok ? n : 0;
}
