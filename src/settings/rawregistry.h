// Registry values read and written as the system stores them: type and
// bytes, with no conversion. QSettings turns every value it writes into
// text of its own (REG_EXPAND_SZ and REG_BINARY become REG_SZ, a leading "@"
// is doubled), so a value that has to come back exactly as it was goes
// through here.
//
// KRegistryTakeBack is the one way the post actions undo a change: it knows
// the value before and the value this process left, and puts the first back
// only while the registry still holds the second. A value another writer
// changed in between is theirs and stays. The check and the write are two
// calls; the registry offers no transaction to close that gap, which is as
// short as two system calls.
//
// Failure results: a key or value that cannot be read reads as absent; the
// writers return false and change nothing they could not.
#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <windows.h>

struct KRegistryKeyPath {
    HKEY root = nullptr; // HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE; null: not a registry path
    QString subKey;      // backslashes, no leading one
    bool valid() const { return root != nullptr; }
};

// "HKEY_CURRENT_USER\..." or "\HKEY_LOCAL_MACHINE\..." (the text QSettings
// gives as the file name of native settings; "/" is taken as "\").
KRegistryKeyPath registryKeyPath(const QString &text);
// The key a native QSettings object's current group names; invalid for
// settings that are not in the registry.
KRegistryKeyPath registryKeyOf(const QSettings &settings);

struct KRegistryValue {
    bool present = false;
    DWORD type = REG_NONE;
    QByteArray data;
    bool operator==(const KRegistryValue &other) const
    {
        return present == other.present && (!present || (type == other.type && data == other.data));
    }
    bool operator!=(const KRegistryValue &other) const { return !(*this == other); }
};

KRegistryValue readRegistryValue(const KRegistryKeyPath &key, const QString &name);
// Writes value (type and bytes) or, for an absent one, deletes it; creates
// the key when needed. True when the registry now holds value.
bool writeRegistryValue(const KRegistryKeyPath &key, const QString &name, const KRegistryValue &value);

// One value this process changed, and what it needs to put it back.
class KRegistryTakeBack
{
public:
    KRegistryTakeBack() = default;
    KRegistryTakeBack(const KRegistryKeyPath &key, const QString &name, const KRegistryValue &before,
                      const KRegistryValue &left)
        : m_key(key), m_name(name), m_before(before), m_left(left), m_armed(key.valid())
    {
    }
    bool armed() const { return m_armed; }
    const KRegistryValue &before() const { return m_before; }
    const KRegistryValue &left() const { return m_left; }
    const KRegistryKeyPath &key() const { return m_key; }
    const QString &name() const { return m_name; }

    enum Outcome { NothingToDo, Restored, ChangedByOthers, Failed };
    // Puts `before` back when the value is still `left`; disarms either way.
    Outcome restore();

private:
    KRegistryKeyPath m_key;
    QString m_name;
    KRegistryValue m_before;
    KRegistryValue m_left;
    bool m_armed = false;
};
