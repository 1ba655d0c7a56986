#include "base/diagnosticlog.h"

#include "platform/lumo.h"
#include "platform/qmxlite.h"

#include <QDir>

#include <windows.h>

#include <mutex>

namespace {

// Process-wide and never reset: a library that was missing at the first line
// stays missing until the process restarts, and the module is never freed
// (lines may come from the monitor thread at any time).
HMODULE logModule = nullptr;
QmxLogMsgFn logEntry = nullptr;
std::once_flag moduleOnce;
std::once_flag entryOnce;

void loadLogModuleFrom(const QString &frameworks)
{
    // Only a full path: an empty or relative framework directory would let
    // the loader pick up whatever "qmxlite.dll" the current directory holds.
    if (frameworks.isEmpty() || QDir::isRelativePath(frameworks))
        return;
    const QString path = frameworks + QDir::separator() + QStringLiteral("qmxlite.dll");
    logModule = LoadLibraryW(reinterpret_cast<const wchar_t *>(path.utf16()));
}

// Both are std::call_once bodies, which an exception cannot leave with this
// toolchain (it would end the host): a failure (an allocation of the path)
// leaves the log missing for the process, as a missing library does.
void loadLogModule() noexcept
{
    try {
        loadLogModuleFrom(lumo::dirs::frameworks(QString(), nullptr));
    } catch (...) {
        logModule = nullptr;
    }
}

void resolveLogEntry() noexcept
{
    // Through a plain function-pointer type: FARPROC's own signature is a
    // placeholder.
    using AnyFunction = void (*)();
    logEntry = reinterpret_cast<QmxLogMsgFn>(reinterpret_cast<AnyFunction>(GetProcAddress(logModule, "_qmx_log_msg")));
}

const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

} // namespace

void writeLog(const QString &level, const QString &category, const QString &message)
{
    std::call_once(moduleOnce, loadLogModule);
    if (!logModule)
        return;
    std::call_once(entryOnce, resolveLogEntry);
    if (!logEntry)
        return;
    logEntry(wide(level), wide(category), wide(message));
}
