/*
 * Reads, writes and takes back single registry values as a raw type and bytes. Path text or a
 * QSettings object is first turned into a root and subkey, and each read or write then opens its
 * own key and closes it on return. A take-back writes the earlier value only while the registry
 * still holds the one that was left behind.
 */
#include "settings/rawregistry.h"


namespace {

// The pointer belongs to text and is good only while that string lives unchanged.
const wchar_t *wide(const QString &text) { return reinterpret_cast<const wchar_t *>(text.utf16()); }

class OpenKey
{
public:
    OpenKey(const KRegistryKeyPath &path, REGSAM access, bool create)
    {
        if (!path.valid())
            return;
        // Creating also opens a key that already exists, and adds missing parent keys.
        const LONG status = create
            ? RegCreateKeyExW(path.root, wide(path.subKey), 0, nullptr, 0, access, nullptr, &m_key, nullptr)
            : RegOpenKeyExW(path.root, wide(path.subKey), 0, access, &m_key);
        if (status != ERROR_SUCCESS)
            m_key = nullptr;
    }
    ~OpenKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    HKEY get() const { return m_key; }

private:
    OpenKey(const OpenKey &) = delete;
    OpenKey &operator=(const OpenKey &) = delete;
    HKEY m_key = nullptr;
};

} // namespace

KRegistryKeyPath registryKeyPath(const QString &text)
{
    QString path = text;
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    while (path.startsWith(QLatin1Char('\\')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('\\')))
        path.chop(1);
    KRegistryKeyPath key;
    const struct {
        const char *name;
        HKEY root;
    } roots[] = {{"HKEY_CURRENT_USER", HKEY_CURRENT_USER}, {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}};
    for (const auto &root : roots) {
        const QLatin1String name(root.name);
        // The backslash in the prefix test keeps a longer first part, such as
        // "HKEY_CURRENT_USERS", from matching.
        if (path.compare(name, Qt::CaseInsensitive) == 0
            || path.startsWith(name + QLatin1Char('\\'), Qt::CaseInsensitive)) {
            key.root = root.root;
            // Skips the name and its separator: "HKEY_CURRENT_USER\Software" gives "Software", and
            // the bare root gives an empty subkey.
            key.subKey = path.mid(name.size() + 1);
            break;
        }
    }
    return key;
}

KRegistryKeyPath registryKeyOf(const QSettings &settings)
{
    if (settings.format() != QSettings::NativeFormat)
        return {};
    const QString group = settings.group();
    return registryKeyPath(group.isEmpty() ? settings.fileName()
                                           : settings.fileName() + QLatin1Char('\\') + group);
}

KRegistryValue readRegistryValue(const KRegistryKeyPath &path, const QString &name)
{
    KRegistryValue value;
    OpenKey key(path, KEY_QUERY_VALUE, false);
    if (!key.get())
        return value;
    // The value may grow between the size query and the read; try again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = REG_NONE;
        DWORD size = 0;
        if (RegQueryValueExW(key.get(), wide(name), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return value;
        QByteArray data(int(size), Qt::Uninitialized);
        DWORD read = size;
        const LONG status = RegQueryValueExW(key.get(), wide(name), nullptr, &type,
                                             reinterpret_cast<BYTE *>(data.data()), &read);
        // After four such attempts the value is reported like one that could not be read.
        if (status == ERROR_MORE_DATA)
            continue;
        if (status != ERROR_SUCCESS)
            return value;
        // The value may also have shrunk since the size query; read holds the bytes actually
        // delivered.
        data.truncate(int(read));
        value.present = true;
        value.type = type;
        value.data = data;
        return value;
    }
    return value;
}

bool writeRegistryValue(const KRegistryKeyPath &path, const QString &name, const KRegistryValue &value)
{
    // A value that is not present is written by deleting it, without creating the key; one already
    // gone counts as success.
    if (!value.present) {
        OpenKey key(path, KEY_SET_VALUE, false);
        if (!key.get())
            return !readRegistryValue(path, name).present;
        const LONG status = RegDeleteValueW(key.get(), wide(name));
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    OpenKey key(path, KEY_SET_VALUE, true);
    if (!key.get())
        return false;
    return RegSetValueExW(key.get(), wide(name), 0, value.type,
                          reinterpret_cast<const BYTE *>(value.data.constData()), DWORD(value.data.size()))
        == ERROR_SUCCESS;
}

KRegistryTakeBack::Outcome KRegistryTakeBack::restore()
{
    if (!m_armed)
        return NothingToDo;
    // Disarmed before the outcome is known, so a second call does nothing, even after Failed or
    // ChangedByOthers.
    m_armed = false;
    if (m_before == m_left)
        return NothingToDo;
    if (readRegistryValue(m_key, m_name) != m_left)
        return ChangedByOthers;
    return writeRegistryValue(m_key, m_name, m_before) ? Restored : Failed;
}
