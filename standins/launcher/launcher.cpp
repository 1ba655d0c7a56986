// Stand-in for the suite's launcher program:
//
//     launcher.exe Run <library> [arguments...]
//
// loads the library, calls its EntryPoint with the launcher's whole command
// line (as the suite's launcher hands it on) and exits with its result.
// Journal (source "launcher"): `run` {library, commandLine, loaded, entry},
// `exit` {code}. Usage errors exit with 2, a library or entry that cannot be
// found with 3; both are journalled as `exit` too.
#include "journal/journal.h"

#include <QString>
#include <QStringList>

#include <windows.h>
#include <shellapi.h>

namespace {

using EntryPointFn = int(WINAPI *)(void *, void *, const wchar_t *, void *);

const int usageError = 2;
const int loadError = 3;

QStringList arguments(const wchar_t *commandLine)
{
    QStringList list;
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(commandLine, &count);
    for (int i = 0; argv && i < count; ++i)
        list.append(QString::fromWCharArray(argv[i]));
    if (argv)
        LocalFree(argv);
    return list;
}

int finish(int code)
{
    standin::record(QStringLiteral("launcher"), QStringLiteral("exit"), {{QStringLiteral("code"), code}});
    return code;
}

} // namespace

int main()
{
    const wchar_t *commandLine = GetCommandLineW();
    const QStringList args = arguments(commandLine);
    if (args.size() < 3 || args.at(1).compare(QLatin1String("Run"), Qt::CaseInsensitive) != 0)
        return finish(usageError);

    const QString library = args.at(2);
    HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t *>(library.utf16()));
    using AnyFunction = void (*)();
    auto entry = module ? reinterpret_cast<EntryPointFn>(reinterpret_cast<AnyFunction>(GetProcAddress(module, "EntryPoint")))
                        : nullptr;
    standin::record(QStringLiteral("launcher"), QStringLiteral("run"),
                    {{QStringLiteral("library"), library},
                     {QStringLiteral("commandLine"), QString::fromWCharArray(commandLine)},
                     {QStringLiteral("loaded"), module != nullptr},
                     {QStringLiteral("entry"), entry != nullptr}});
    if (!entry)
        return finish(loadError);
    return finish(entry(nullptr, nullptr, commandLine, nullptr));
}
