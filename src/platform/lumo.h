// The suite runtime library "lumo.dll" as lagscout uses it. lagscout imports
// these operations and never contains them; in this repository a stand-in
// under standins/lumo implements them.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#ifdef LUMO_BUILD
#  define LUMO_API __declspec(dllexport)
#else
#  define LUMO_API __declspec(dllimport)
#endif

struct HINSTANCE__;

namespace lumo {

// Builds an 8-bit argument vector from a process command line. argc() and
// argv() stay valid while this object lives (a QCoreApplication keeps
// references to both).
class LUMO_API KAppArguments
{
public:
    explicit KAppArguments(const wchar_t *commandLine);
    ~KAppArguments();
    int &argc();
    char **argv();

private:
    KAppArguments(const KAppArguments &) = delete;
    KAppArguments &operator=(const KAppArguments &) = delete;
    struct Data;
    Data *d;
};

enum KComponentType { KComponentTypeNone = 0, KComponentTypeReader = 3 };
LUMO_API QString componentTypeName(KComponentType type);

LUMO_API QString getLibFileName(const QString &name);
LUMO_API void setPrivateUsage(quint64 bytes);

namespace dirs {
LUMO_API QString officeHome();
LUMO_API QString tarnwellHome();
LUMO_API QString frameworks(const QString &subPath, HINSTANCE__ *module);
LUMO_API QString resources(const QString &subPath, HINSTANCE__ *module);
LUMO_API QString launchExePath();
} // namespace dirs

namespace pluginconfig {
LUMO_API QString getPluginPath(const QString &name, const QString &second);
} // namespace pluginconfig

namespace info {
LUMO_API QString buildId();
LUMO_API QString version();
} // namespace info

namespace vigil {
class LUMO_API KProcess
{
public:
    // Starts program detached from the caller; pidOut may be null.
    static bool StartDetach(const QString &program, const QStringList &arguments,
                            const QString &workingDirectory, qint64 *pidOut);
    // True when program may be started.
    static bool checkApplicationSafe(const QString &path);
};
} // namespace vigil

// Settings of the suite's plug-ins (user scope).
class LUMO_API KPluginsSettings : public QSettings
{
public:
    explicit KPluginsSettings(QSettings::Scope scope);
    ~KPluginsSettings() override;
};

// Settings of the suite's cloud-service clients (user scope).
class LUMO_API KZynCloudSvrSettings : public QSettings
{
public:
    explicit KZynCloudSvrSettings(QSettings::Scope scope);
    ~KZynCloudSvrSettings() override;
};

} // namespace lumo
