/*
 * Builds the sandbox folders, publishes them through environment variables and offers access to
 * the user's registry. Variables changed by set() and unset() have their earlier state saved in
 * m_saved, which the destructor plays back. Registry values are not part of that: they outlive the
 * object until clearRegistry() is called.
 */
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

TestEnv::TestEnv()
{
    QDir root(m_dir.path());
    for (const char *sub : {"journal", "office", "home", "framework", "resources", "plugins", "temp"})
        root.mkpath(QString::fromLatin1(sub));
    qputenv("LAGSCOUT_JOURNAL", journalDir().toLocal8Bit());
    // Names in this list are simply removed at the end; no earlier value is kept for them.
    m_unsetAtEnd.append("LAGSCOUT_JOURNAL");
    set("LUMO_ROOT", root.path());
}

TestEnv::~TestEnv()
{
    // A null saved value marks a variable that did not exist before, so it is removed instead of
    // being set to nothing. The temporary directory goes only after this body, when m_dir is
    // destroyed.
    for (auto it = m_saved.constBegin(); it != m_saved.constEnd(); ++it) {
        if (it.value().isNull())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
    for (const QByteArray &name : m_unsetAtEnd)
        qunsetenv(name.constData());
}

QString TestEnv::root() const { return QDir::toNativeSeparators(m_dir.path()); }

QString TestEnv::path(const QString &sub) const
{
    return QDir::toNativeSeparators(QDir(m_dir.path()).filePath(sub));
}

QString TestEnv::binDir() const
{
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
}

void TestEnv::set(const char *name, const QString &value)
{
    const QByteArray key = QByteArray("LAGSCOUT_") + name;
    // Only the first change saves the old state. After set() with "a" and then "b", the saved
    // value is still the one from before "a".
    if (!m_saved.contains(key))
        m_saved.insert(key, qEnvironmentVariableIsSet(key.constData()) ? qgetenv(key.constData()) : QByteArray());
    // On Windows qputenv() with an empty value removes the variable, so a marker text stands for
    // "set but empty".
    qputenv(key.constData(), value.isEmpty() ? QByteArray("<empty>") : value.toLocal8Bit());
}

void TestEnv::unset(const char *name)
{
    const QByteArray key = QByteArray("LAGSCOUT_") + name;
    // The same first-change rule as in set(), so both can be mixed on one name.
    if (!m_saved.contains(key))
        m_saved.insert(key, qEnvironmentVariableIsSet(key.constData()) ? qgetenv(key.constData()) : QByteArray());
    qunsetenv(key.constData());
}

void TestEnv::clearRegistry()
{
    for (const char *key : {"HKEY_CURRENT_USER\\Software\\Tarnwell", "HKEY_CURRENT_USER\\Software\\tarnwell"}) {
        QSettings settings(QString::fromLatin1(key), QSettings::NativeFormat);
        settings.remove(QString());
        settings.sync();
    }
}

void TestEnv::setRegistryValue(const QString &keyPath, const QString &name, const QVariant &value)
{
    QSettings settings(QStringLiteral("HKEY_CURRENT_USER\\") + keyPath, QSettings::NativeFormat);
    settings.setValue(name, value);
    // Flushed before returning, so that a host started next reads the new value.
    settings.sync();
}

QVariant TestEnv::registryValue(const QString &keyPath, const QString &name)
{
    QSettings settings(QStringLiteral("HKEY_CURRENT_USER\\") + keyPath, QSettings::NativeFormat);
    // An absent value comes back as an invalid QVariant.
    return settings.value(name);
}
