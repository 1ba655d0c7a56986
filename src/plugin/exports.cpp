// The three functions the suite finds by name in lagscout.dll. Both entry
// points use the callee-clean Windows convention (16 and 20 bytes of
// arguments); lagscout.def exports the undecorated names.
//
// Nothing may leave an export by exception: the caller is the suite's own
// code, built with another compiler, and an exception crossing into it would
// take the host down. Failure results: EntryPoint -1, AcceptHostMessage 100
// ("not taken"); EntryPoint also answers -1 at once, making nothing, when
// the process already has an application object or the call is not on the
// process's main thread.
//
// Once any export has been called, the library stays loaded until the
// process ends, whatever the host does with its module handle: the first
// call pins it in the process. The library connects to the host's
// application object (the quit and end connections) and may leave a monitor
// thread or a posted call behind; a host that frees the library after
// done() and then quits would otherwise have Qt call into unmapped code.
#include "platform/lumo.h"
#include "base/commandlineparser.h"
#include "monitor/processmetrics_win.h"
#include "platform/scopedhandle.h"
#include "plugin/performancemonitor.h"

#include <QCoreApplication>

#include <windows.h>

namespace {

const int entryFailed = -1;

// GET_MODULE_HANDLE_EX_FLAG_PIN: the loader never unloads the module,
// whatever FreeLibrary calls follow. A failure leaves things as they were.
// The library's first call also routes the platform's failed handle closes
// to the log.
void pinLibrary()
{
    static const bool pinned = [] {
        KPerformanceMonitor::logFailedHandleCloses();
        HMODULE self = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCWSTR>(&pinLibrary), &self) != FALSE;
    }();
    (void)pinned;
}

QString fromHost(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

// The process's main thread: of this process's threads, the one made first.
// Judged once; 0 when the system cannot say.
DWORD processMainThread()
{
    static const DWORD mainThread = [] {
        DWORD found = 0;
        ULONGLONG earliest = ~0ULL;
        for (const quint32 id : currentProcessThreadIds()) {
            const KKernelHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
            FILETIME created, exited, kernel, user;
            if (!thread || !GetThreadTimes(thread.get(), &created, &exited, &kernel, &user))
                continue;
            const ULONGLONG at = (ULONGLONG(created.dwHighDateTime) << 32) | created.dwLowDateTime;
            if (at < earliest) {
                earliest = at;
                found = id;
            }
        }
        return found;
    }();
    return mainThread;
}

// The application object refers to argc and argv for its whole life, so the
// argument holder is declared first and outlives it. A process that already
// has an application object keeps it: a second one would replace the
// process's instance, and the host's quit() would end this loop instead of
// its own. Off the process's main thread none is made either (Qt's objects
// of the main thread belong there). Both answer at once, nothing started.
int runApplication(const QString &commandLine)
{
    if (QCoreApplication::instance() || GetCurrentThreadId() != processMainThread())
        return entryFailed;
    lumo::KAppArguments arguments(GetCommandLineW());
    QCoreApplication app(arguments.argc(), arguments.argv());
    KPerformanceMonitor::attachHere();
    KPerformanceMonitor::startMonitor(commandLine);
    return app.exec();
}

int acceptHostMessage(const QString &message, HostMessageCallback *callback)
{
    KCommandLineParser parser;
    if (!parser.parse(message, true))
        return messageNotTaken; // nothing is attached for nothing
    KPerformanceMonitor::attachHere();
    // A start command line and a host message differ only by the marker in
    // the program token; the whole text decides which host message it is.
    if (!parser.program().contains(QLatin1String("ZynHost"), Qt::CaseSensitive)) {
        KPerformanceMonitor::startMonitor(message);
        return messageTaken;
    }
    return KPerformanceMonitor::hostMessage(message, callback);
}

} // namespace

extern "C" int WINAPI EntryPoint(void *, void *, const wchar_t *commandLine, void *)
{
    try {
        pinLibrary();
        return runApplication(fromHost(commandLine));
    } catch (...) {
        return entryFailed;
    }
}

extern "C" int WINAPI AcceptHostMessage(void *, void *, const wchar_t *message, void *, void *callback)
{
    try {
        pinLibrary();
        return acceptHostMessage(fromHost(message), static_cast<HostMessageCallback *>(callback));
    } catch (...) {
        return messageNotTaken;
    }
}

extern "C" void WINAPI StopMonitoring()
{
    try {
        pinLibrary();
        KPerformanceMonitor::attachHere();
        KPerformanceMonitor::stopMonitor();
    } catch (...) {
    }
}
