// Stand-in for the suite runtime "lumo.dll": directories rooted where the
// test or demo says (environment), version facts, plug-in settings, and a
// detached process start that really starts the program. Calls with an
// effect are journalled.
#include "platform/lumo.h"
#include "journal/journal.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QVector>

#include <windows.h>
#include <shellapi.h>

namespace {

// Passes its own address, so the answer is the folder of the module this code is linked into, even
// when the running program lives elsewhere.
QString ownFolder()
{
    return standin::moduleFolder(reinterpret_cast<const void *>(&ownFolder));
}

// Tries three sources in turn: the directory's own variable, then sub below LAGSCOUT_LUMO_ROOT,
// then this module's folder. With LAGSCOUT_LUMO_ROOT set to C:\demo and LAGSCOUT_OFFICE_HOME
// unset, officeHome() gives C:\demo\office.
QString rootedDir(const char *variable, const char *sub)
{
    // The control character is a fallback no real path would equal. It separates an unset variable
    // from one set to "<empty>", which has to return an empty directory and not go on to the root.
    const QString explicitDir = standin::setting(variable, QStringLiteral("\x1"));
    if (explicitDir != QStringLiteral("\x1"))
        return explicitDir;
    const QString root = standin::setting("LUMO_ROOT");
    if (root.isEmpty())
        return ownFolder();
    return QDir::toNativeSeparators(QDir(root).filePath(QString::fromLatin1(sub)));
}

} // namespace

namespace lumo {

// storage owns the bytes and argv points into them, so storage must stay unchanged once argv is
// filled.
struct KAppArguments::Data {
    int argc = 0;
    QVector<QByteArray> storage;
    QVector<char *> argv;
};

KAppArguments::KAppArguments(const wchar_t *commandLine) : d(new Data)
{
    int count = 0;
    // CommandLineToArgvW answers an empty string with the path of the running executable, so null
    // and empty command lines skip it and reach the placeholder name below.
    LPWSTR *list = (commandLine && *commandLine) ? CommandLineToArgvW(commandLine, &count) : nullptr;
    for (int i = 0; list && i < count; ++i)
        d->storage.append(QString::fromWCharArray(list[i]).toLocal8Bit());
    if (list)
        LocalFree(list);
    // Guarantees at least one argument, so argv[0] is valid even for an empty command line or a
    // failed parse.
    if (d->storage.isEmpty())
        d->storage.append(QByteArray("lagscout-host"));
    // Runs after the last append, because these pointers must refer to the final contents of
    // storage. The loop variable is a reference; a copy would leave pointers to bytes that storage
    // does not own.
    for (QByteArray &arg : d->storage)
        d->argv.append(arg.data());
    // Closes the array in the C manner without being counted: two arguments give argc 2 and three
    // entries in argv.
    d->argv.append(nullptr);
    d->argc = d->storage.size();
}

KAppArguments::~KAppArguments() { delete d; }
// Hands out a reference, as Qt's application constructors want one. They need argc and argv for
// their whole lifetime, so this object must outlive the application object built from it.
int &KAppArguments::argc() { return d->argc; }
char **KAppArguments::argv() { return d->argv.data(); }

QString componentTypeName(KComponentType type)
{
    if (type == KComponentTypeReader)
        return standin::setting("COMPONENT_TYPE3", QStringLiteral("zynpdf"));
    return QString();
}

QString getLibFileName(const QString &name) { return name + QStringLiteral(".dll"); }

// The count is journalled as a double, which is exact up to 2^53 bytes; larger values may be
// rounded.
void setPrivateUsage(quint64 bytes)
{
    standin::record(QStringLiteral("lumo"), QStringLiteral("setPrivateUsage"),
                    {{QStringLiteral("bytes"), double(bytes)}});
}

namespace dirs {
QString officeHome() { return rootedDir("OFFICE_HOME", "office"); }
QString tarnwellHome() { return rootedDir("TARNWELL_HOME", "home"); }
QString frameworks(const QString &, HINSTANCE__ *) { return standin::setting("FRAMEWORKS", ownFolder()); }
QString resources(const QString &, HINSTANCE__ *) { return standin::setting("RESOURCES", ownFolder()); }
QString launchExePath()
{
    return standin::setting("LAUNCHER", QDir::toNativeSeparators(QDir(ownFolder()).filePath(QStringLiteral("launcher.exe"))));
}
} // namespace dirs

namespace pluginconfig {
QString getPluginPath(const QString &name, const QString &second)
{
    // The plug-in name is upper-cased into the switch, so "photo" is looked up as
    // LAGSCOUT_PLUGIN_PHOTO. Without that variable the plug-in is placed in this module's folder.
    const QByteArray variable = "PLUGIN_" + name.toUpper().toLatin1();
    return standin::setting(variable.constData(), ownFolder());
}
} // namespace pluginconfig

namespace info {
QString buildId() { return standin::setting("BUILD_ID", QStringLiteral("12.1.0.20261222")); }
QString version() { return standin::setting("SUITE_VERSION", QStringLiteral("12.1")); }
} // namespace info

namespace vigil {
bool KProcess::StartDetach(const QString &program, const QStringList &arguments,
                           const QString &workingDirectory, qint64 *pidOut)
{
    const bool refuse = standin::setting("STARTDETACH_FAIL") == QStringLiteral("1");
    qint64 pid = 0;
    const bool started = !refuse && QProcess::startDetached(program, arguments, workingDirectory, &pid);
    // A number that by now names another process, as one can once the
    // started program has ended and its number was handed out again.
    const QString reported = standin::setting("STARTDETACH_REPORT_PID");
    if (pidOut)
        *pidOut = reported.isEmpty() ? pid : reported.toLongLong();
    standin::record(QStringLiteral("lumo"), QStringLiteral("StartDetach"),
                    {{QStringLiteral("program"), program},
                     {QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                     {QStringLiteral("workingDirectory"), workingDirectory},
                     {QStringLiteral("started"), started},
                     {QStringLiteral("childPid"), double(pid)},
                     {QStringLiteral("pidRequested"), pidOut != nullptr}});
    return started;
}

bool KProcess::checkApplicationSafe(const QString &path)
{
    // Just the exact text "1" counts as safe, and it is the default. Other values, such as "true"
    // or "<empty>", answer false.
    const bool safe = standin::setting("APP_SAFE", QStringLiteral("1")) == QStringLiteral("1");
    standin::record(QStringLiteral("lumo"), QStringLiteral("checkApplicationSafe"),
                    {{QStringLiteral("path"), path}, {QStringLiteral("safe"), safe}});
    return safe;
}
} // namespace vigil

// NativeFormat makes the path a registry key, so these settings live in the current user's real
// registry and not under the LAGSCOUT_ switches. The key is fixed, whatever scope is passed.
KPluginsSettings::KPluginsSettings(QSettings::Scope)
    : QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Tarnwell\\Viveze\\6.0\\plugins"), QSettings::NativeFormat)
{
}
KPluginsSettings::~KPluginsSettings() = default;

KZynCloudSvrSettings::KZynCloudSvrSettings(QSettings::Scope)
    : QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Tarnwell\\Viveze\\6.0\\zyncloudsvr"), QSettings::NativeFormat)
{
}
KZynCloudSvrSettings::~KZynCloudSvrSettings() = default;

} // namespace lumo
