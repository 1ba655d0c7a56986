// Drives the APM bridge in a fresh process and journals what it saw
// (source "probe"), for test_telemetry.
//   vintraprobe report [--preload <dll>]   both forwarding operations
//   vintraprobe cache                      prepareVintraCache()
//   vintraprobe cache-toggle               prepareVintraCache(), then
//                                          "cacheEnabled" set true, again
//   vintraprobe shutdown <marker file>     whether instance() is null after
//                                          the library object was destroyed
#include "telemetry/vintrasdk.h"
#include "journal/journal.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSettings>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include <windows.h>
#include <tlhelp32.h>

namespace {

wchar_t shutdownMarker[MAX_PATH];

// Runs after the bridge's objects were destroyed; writes with plain C I/O
// because Qt objects of this program may be gone too.
void writeShutdownMarker()
{
    FILE *file = _wfopen(shutdownMarker, L"w");
    if (!file)
        return;
    fputs(VintraSdkLibrary::instance() ? "alive" : "null", file);
    fclose(file);
}

QStringList loadedCopies()
{
    QStringList paths;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return paths;
    MODULEENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Module32FirstW(snapshot, &entry); ok; ok = Module32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szModule, L"vintrasdk.dll") == 0)
            paths.append(QString::fromWCharArray(entry.szExePath));
    CloseHandle(snapshot);
    return paths;
}

quint32 address(const void *p) { return quint32(quintptr(p)); }

int report(const QStringList &args)
{
    const int preload = args.indexOf(QStringLiteral("--preload"));
    if (preload >= 0 && preload + 1 < args.size()
        && !LoadLibraryW(reinterpret_cast<const wchar_t *>(args.at(preload + 1).utf16())))
        return 2;

    const QString name = QStringLiteral("zynLagscoutLagRecover");
    const QMap<QString, QString> fields{{QStringLiteral("app"), QStringLiteral("zyn")},
                                        {QStringLiteral("responseType"), QStringLiteral("0")}};
    const QStringList first, second;
    vintraDumpInfoReport(address(&name), 1, address(&fields), address(&first), address(&second));

    const QString traceId = QStringLiteral("{0a1b2c3d-0000-4000-8000-00000000abcd}");
    const QMap<QString, QByteArray> documents{{QStringLiteral("crashinfo.json"), QByteArray("{\"a\":1}")},
                                              {QStringLiteral("stackwalkinfo.json"), QByteArray("{\"b\":\"\xc3\xa9\"}")}};
    const QString archive = QStringLiteral("12.1_zynHighFreqStackWalkInfo") + traceId + QStringLiteral(".zip");
    vintraBufFileReport(7, 3, address(&traceId), address(&documents), address(&archive));

    VintraSdkLibrary *library = VintraSdkLibrary::instance();
    int resolved = 0;
    for (int i = 0; library && i < VintraSdkLibrary::EntryCount; ++i)
        resolved += library->entries[i] ? 1 : 0;
    standin::record(QStringLiteral("probe"), QStringLiteral("state"),
                    {{QStringLiteral("instance"), library != nullptr},
                     {QStringLiteral("usedLoadedModule"), library && library->usedLoadedModule},
                     {QStringLiteral("resolved"), resolved},
                     {QStringLiteral("copies"), QJsonArray::fromStringList(loadedCopies())}});
    return 0;
}

int cacheToggle()
{
    prepareVintraCache();
    {
        QSettings settings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Tarnwell\\Viveze\\6.0\\plugins\\vintrasdk"),
                           QSettings::NativeFormat);
        settings.setValue(QStringLiteral("cacheEnabled"), 1);
    }
    prepareVintraCache();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString scenario = args.value(0);
    if (scenario == QLatin1String("report"))
        return report(args);
    if (scenario == QLatin1String("cache")) {
        prepareVintraCache();
        return 0;
    }
    if (scenario == QLatin1String("cache-toggle"))
        return cacheToggle();
    if (scenario == QLatin1String("shutdown") && args.size() > 1) {
        const std::wstring marker = args.at(1).toStdWString();
        wcsncpy(shutdownMarker, marker.c_str(), MAX_PATH - 1);
        // Registered before the library object exists, so it runs after
        // that object's destructor.
        std::atexit(writeShutdownMarker);
        return VintraSdkLibrary::instance() ? 0 : 3;
    }
    return 1;
}
