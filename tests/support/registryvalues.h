// Raw registry values for the tests of the exact take-back: a value of a
// type with its bytes, and a text as REG_SZ bytes (UTF-16 with its
// terminating NUL).
#pragma once

#include "settings/rawregistry.h"

#include <QByteArray>
#include <QString>

inline KRegistryValue rawValue(DWORD type, const QByteArray &data)
{
    KRegistryValue value;
    value.present = true;
    value.type = type;
    value.data = data;
    return value;
}

inline QByteArray wideText(const QString &text)
{
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), (text.size() + 1) * 2);
}
