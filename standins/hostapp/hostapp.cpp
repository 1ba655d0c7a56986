// Host application stand-in: a Qt Core program with a real top-level window
// that loads lagscout.dll and runs a script on its user-interface thread
// (start monitoring, deliver host messages, stop pumping messages inside a
// known call chain, spin, commit memory, hold the heap locks, quit).
//
// Usage: zyn.exe --script <file> [anything else, visible to GetCommandLineW]
//
// Everything it does and receives goes to the journal (source "host").
#include "journal/journal.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QList>
#include <QSharedMemory>
#include <QTextStream>
#include <QTimer>

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

void journal(const QString &call, const QJsonObject &args = QJsonObject())
{
    standin::record(QStringLiteral("host"), call, args);
}

QString hex(quintptr value)
{
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

// --- the known call chain a hang blocks in ---------------------------------

volatile int chainSink = 0;

// The chain's frames stay what the tests and the demo look for at every
// optimisation level: never inlined, cloned or folded into a look-alike
// (noipa), and each stores to chainSink after its call, so the call is
// never turned into a jump that would drop the caller's frame.
#define HOST_CHAIN_FRAME extern "C" __attribute__((noinline, noipa))

HOST_CHAIN_FRAME void hostChainInner(int ms, bool spin)
{
    if (spin) {
        const ULONGLONG end = GetTickCount64() + ULONGLONG(ms);
        while (GetTickCount64() < end)
            chainSink = chainSink + 1;
    } else {
        Sleep(DWORD(ms));
    }
    chainSink = chainSink + 1; // work after the call keeps this frame on the stack
}

HOST_CHAIN_FRAME void hostChainMiddle(int ms, bool spin)
{
    hostChainInner(ms, spin);
    chainSink = chainSink + 2;
}

HOST_CHAIN_FRAME void hostChainOuter(int ms, bool spin)
{
    hostChainMiddle(ms, spin);
    chainSink = chainSink + 3;
}

// --- three further blocking chains, entered from a chosen call depth --------
// Each blocks in a different way (a sleep, a wait on an event nobody sets, a
// critical section another thread holds), so hangs in them differ in the
// host's own frames, not only in the system's.

extern "C" __declspec(noinline) void hostOpenDocumentWait(int ms)
{
    Sleep(DWORD(ms));
    chainSink = chainSink + 1;
}

extern "C" __declspec(noinline) void hostOpenDocument(int ms)
{
    hostOpenDocumentWait(ms);
    chainSink = chainSink + 2;
}

extern "C" __declspec(noinline) void hostSaveDocumentWait(int ms)
{
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, DWORD(ms));
    CloseHandle(never);
    chainSink = chainSink + 1;
}

extern "C" __declspec(noinline) void hostSaveDocument(int ms)
{
    hostSaveDocumentWait(ms);
    chainSink = chainSink + 2;
}

struct HeldLock
{
    CRITICAL_SECTION section;
    HANDLE taken;
    int ms;
};

DWORD WINAPI holdLockFor(void *context)
{
    HeldLock *held = static_cast<HeldLock *>(context);
    EnterCriticalSection(&held->section);
    SetEvent(held->taken);
    Sleep(DWORD(held->ms));
    LeaveCriticalSection(&held->section);
    return 0;
}

extern "C" __declspec(noinline) void hostPrintDocumentWait(int ms)
{
    HeldLock held;
    InitializeCriticalSection(&held.section);
    held.taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    held.ms = ms;
    HANDLE holder = CreateThread(nullptr, 0, holdLockFor, &held, 0, nullptr);
    if (holder) {
        WaitForSingleObject(held.taken, INFINITE);
        EnterCriticalSection(&held.section);
        LeaveCriticalSection(&held.section);
        WaitForSingleObject(holder, INFINITE);
        CloseHandle(holder);
    }
    CloseHandle(held.taken);
    DeleteCriticalSection(&held.section);
    chainSink = chainSink + 1;
}

extern "C" __declspec(noinline) void hostPrintDocument(int ms)
{
    hostPrintDocumentWait(ms);
    chainSink = chainSink + 2;
}

// Descends depth frames before entering the chain, so the same chain is hit
// from stacks of different heights.
extern "C" __declspec(noinline) void hostDescend(int depth, void (*chain)(int), int ms)
{
    if (depth > 0)
        hostDescend(depth - 1, chain, ms);
    else
        chain(ms);
    chainSink = chainSink + 4;
}

// A two-thread lock cycle that lasts ms: the UI thread holds the first mutex
// and waits for the second, a helper holds the second and waits for the
// first. Both waits time out, so the host recovers.
struct LockCycle
{
    HANDLE first;
    HANDLE second;
    HANDLE secondTaken;
    int ms;
};

DWORD WINAPI lockCycleHelper(void *context)
{
    LockCycle *cycle = static_cast<LockCycle *>(context);
    WaitForSingleObject(cycle->second, INFINITE);
    SetEvent(cycle->secondTaken);
    if (WaitForSingleObject(cycle->first, DWORD(cycle->ms)) == WAIT_OBJECT_0)
        ReleaseMutex(cycle->first);
    ReleaseMutex(cycle->second);
    return 0;
}

extern "C" __declspec(noinline) void hostLockCycleWait(int ms)
{
    LockCycle cycle{CreateMutexW(nullptr, TRUE, nullptr), CreateMutexW(nullptr, FALSE, nullptr),
                    CreateEventW(nullptr, TRUE, FALSE, nullptr), ms};
    HANDLE helper = CreateThread(nullptr, 0, lockCycleHelper, &cycle, 0, nullptr);
    if (helper) {
        WaitForSingleObject(cycle.secondTaken, INFINITE);
        if (WaitForSingleObject(cycle.second, DWORD(ms)) == WAIT_OBJECT_0)
            ReleaseMutex(cycle.second);
        ReleaseMutex(cycle.first);
        WaitForSingleObject(helper, INFINITE);
        CloseHandle(helper);
    }
    CloseHandle(cycle.secondTaken);
    CloseHandle(cycle.second);
    CloseHandle(cycle.first);
    chainSink = chainSink + 1;
}

extern "C" __declspec(noinline) void hostLockCycle(int ms)
{
    hostLockCycleWait(ms);
    chainSink = chainSink + 2;
}

// "chain open|save|print <depth> <ms>"; an unknown chain name does nothing.
void runChain(const QString &rest)
{
    const QStringList parts = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() < 3)
        return;
    void (*chain)(int) = nullptr;
    if (parts[0] == QLatin1String("open"))
        chain = hostOpenDocument;
    else if (parts[0] == QLatin1String("save"))
        chain = hostSaveDocument;
    else if (parts[0] == QLatin1String("print"))
        chain = hostPrintDocument;
    if (chain)
        hostDescend(parts[1].toInt(), chain, parts[2].toInt());
}

// Blocks inside the chain while holding the lock of every heap of the
// process, the C runtime's among them: a thread that allocates meanwhile
// waits until the chain returns.
HOST_CHAIN_FRAME void hostChainHeapLocked(int ms)
{
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    const DWORD held = count > 64 ? 64 : count;
    for (DWORD i = 0; i < held; ++i)
        HeapLock(heaps[i]);
    hostChainOuter(ms, false);
    for (DWORD i = held; i > 0; --i)
        HeapUnlock(heaps[i - 1]);
}

// --- what the host offers lagscout -----------------------------------------

// The callback handed with every message: only its first virtual operation
// is used by the library.
class HostCallback
{
public:
    virtual void done()
    {
        ++calls;
        journal(QStringLiteral("done"));
    }
    int calls = 0;
};

// The same without a journal line per call, for the stress loops.
class CountingCallback
{
public:
    virtual void done() { ++calls; }
    int calls = 0;
};

// The host interface returned by GetHostInterface: COM-style, every slot
// receives the object first and one 32-bit argument (__stdcall).
struct HostInterface {
    void **vtable;
};

// STOP_DURING_END names the step of the library's end ("sendEndInfo" or
// "hostInterface") during which the host calls StopMonitoring, as a host
// whose own end handling stops its plug-ins would.
void stopDuringEnd(const char *step)
{
    if (standin::setting("STOP_DURING_END") != QLatin1String(step))
        return;
    using StopFn = void(__stdcall *)();
    HMODULE library = GetModuleHandleW(L"lagscout.dll");
    const auto stop = library ? reinterpret_cast<StopFn>(reinterpret_cast<void *>(GetProcAddress(library, "StopMonitoring")))
                              : nullptr;
    if (stop)
        stop();
    journal(QStringLiteral("stoppedDuringEnd"), {{QStringLiteral("step"), QLatin1String(step)},
                                                 {QStringLiteral("called"), stop != nullptr}});
}

template <int Slot>
long __stdcall hostInterfaceSlot(HostInterface *, int arg)
{
    journal(QStringLiteral("hostInterfaceCall"), {{QStringLiteral("slot"), Slot}, {QStringLiteral("arg"), arg}});
    if (Slot == 13)
        stopDuringEnd("hostInterface");
    return 0;
}

void *hostInterfaceTable[16] = {
    reinterpret_cast<void *>(&hostInterfaceSlot<0>),  reinterpret_cast<void *>(&hostInterfaceSlot<1>),
    reinterpret_cast<void *>(&hostInterfaceSlot<2>),  reinterpret_cast<void *>(&hostInterfaceSlot<3>),
    reinterpret_cast<void *>(&hostInterfaceSlot<4>),  reinterpret_cast<void *>(&hostInterfaceSlot<5>),
    reinterpret_cast<void *>(&hostInterfaceSlot<6>),  reinterpret_cast<void *>(&hostInterfaceSlot<7>),
    reinterpret_cast<void *>(&hostInterfaceSlot<8>),  reinterpret_cast<void *>(&hostInterfaceSlot<9>),
    reinterpret_cast<void *>(&hostInterfaceSlot<10>), reinterpret_cast<void *>(&hostInterfaceSlot<11>),
    reinterpret_cast<void *>(&hostInterfaceSlot<12>), reinterpret_cast<void *>(&hostInterfaceSlot<13>),
    reinterpret_cast<void *>(&hostInterfaceSlot<14>), reinterpret_cast<void *>(&hostInterfaceSlot<15>),
};
HostInterface hostInterface{hostInterfaceTable};

} // namespace

// Exported by the program: hands out the host interface (C convention).
extern "C" __declspec(dllexport) int __cdecl GetHostInterface(void **out)
{
    journal(QStringLiteral("GetHostInterface"));
    if (!out)
        return 0;
    *out = &hostInterface;
    return 1;
}

class HostApplication : public QCoreApplication
{
    Q_OBJECT
public:
    HostApplication(int &argc, char **argv) : QCoreApplication(argc, argv) {}

    // Called by the monitor, on its own thread, before it ends the process.
    Q_INVOKABLE void sendEndInfo(const QString &from)
    {
        journal(QStringLiteral("sendEndInfo"),
                {{QStringLiteral("arg"), from}, {QStringLiteral("thread"), double(GetCurrentThreadId())}});
        stopDuringEnd("sendEndInfo");
    }
};

namespace {

// This process's live threads: "<id>@<module>+0x<offset>" of each thread's
// start address, so a count that is off says which thread it is. A thread
// snapshot still lists a thread that has just ended (a joined worker, under
// Wine, for a moment after the join): one that can no longer be opened, or
// whose handle is signalled, has ended and is not counted.
QStringList threadList()
{
    using QueryThreadFn = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
    static const auto query = reinterpret_cast<QueryThreadFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    QStringList threads;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return threads;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        QString where = QStringLiteral("?");
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ThreadID);
        if (!thread)
            continue;
        if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
            CloseHandle(thread);
            continue;
        }
        void *start = nullptr;
        // 9: the thread's Win32 start address.
        if (query && query(thread, 9, &start, sizeof(start), nullptr) == 0 && start) {
            HMODULE module = nullptr;
            wchar_t name[MAX_PATH] = {};
            if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(start), &module)
                && GetModuleFileNameW(module, name, MAX_PATH))
                where = QFileInfo(QString::fromWCharArray(name)).fileName() + QStringLiteral("+0x")
                        + QString::number(quintptr(start) - quintptr(module), 16);
            else
                where = QStringLiteral("0x") + QString::number(quintptr(start), 16);
        }
        CloseHandle(thread);
        threads.append(QString::number(entry.th32ThreadID) + QLatin1Char('@') + where);
    }
    CloseHandle(snapshot);
    return threads;
}

int threadCount()
{
    return threadList().size();
}

// Private bytes and thread count of this process, for soak runs.
void journalResources(const QString &label)
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&counters), sizeof(counters));
    const QStringList threadNames = threadList();
    const int threads = threadNames.size();
    journal(QStringLiteral("resources"), {{QStringLiteral("label"), label},
                                          {QStringLiteral("threadList"), threadNames.join(QLatin1Char(' '))},
                                          {QStringLiteral("privateBytes"), double(counters.PrivateUsage)},
                                          // Wine leaves PrivateUsage 0 but fills the committed bytes.
                                          {QStringLiteral("pagefileUsage"), double(counters.PagefileUsage)},
                                          {QStringLiteral("threads"), threads}});
}

// --- the library's own clock reads, as the system answered them ----------
// The "account" step points the library's imports of GetThreadTimes,
// GetProcessTimes and QueryPerformanceCounter at recorders; "accounting" journals what each
// thread but this one was told, in call order. A test then knows the
// kernel+user time the system accounted to each thread over exactly the
// window the library measured, whatever share of a core the machine left.

struct ClockRead {
    char kind;     // 'T' thread times, 'P' process times, 'Q' performance counter
    DWORD caller;  // thread that asked
    DWORD thread;  // thread ('T') or process ('P') asked about
    quint64 value; // kernel+user in 100 ns units, or the counter
};

const size_t kClockReadCapacity = 1 << 16;
std::vector<ClockRead> clockReads(kClockReadCapacity); // reserved before any hook runs
std::atomic<size_t> clockReadCount{0};
DWORD clockUiThread = 0;
std::vector<std::pair<qint64, qint64>> spinSpans; // counter at each spin's start and end

using GetThreadTimesFn = BOOL(WINAPI *)(HANDLE, LPFILETIME, LPFILETIME, LPFILETIME, LPFILETIME);
using QueryCounterFn = BOOL(WINAPI *)(LARGE_INTEGER *);
GetThreadTimesFn realGetThreadTimes = nullptr;
GetThreadTimesFn realGetProcessTimes = nullptr; // the same signature
QueryCounterFn realQueryCounter = nullptr;

void recordClockRead(char kind, DWORD thread, quint64 value)
{
    const DWORD caller = GetCurrentThreadId();
    if (caller == clockUiThread)
        return;
    const size_t i = clockReadCount.fetch_add(1);
    if (i < kClockReadCapacity)
        clockReads[i] = ClockRead{kind, caller, thread, value};
}

quint64 fileTimeValue(const FILETIME &t)
{
    return (quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

BOOL recordedTimes(char kind, GetThreadTimesFn real, HANDLE of, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel,
                   LPFILETIME user)
{
    const BOOL ok = real(of, created, exited, kernel, user);
    if (ok)
        recordClockRead(kind, kind == 'T' ? GetThreadId(of) : GetProcessId(of),
                        fileTimeValue(*kernel) + fileTimeValue(*user));
    return ok;
}

BOOL WINAPI recordedGetThreadTimes(HANDLE thread, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel,
                                   LPFILETIME user)
{
    return recordedTimes('T', realGetThreadTimes, thread, created, exited, kernel, user);
}

BOOL WINAPI recordedGetProcessTimes(HANDLE process, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel,
                                    LPFILETIME user)
{
    return recordedTimes('P', realGetProcessTimes, process, created, exited, kernel, user);
}

BOOL WINAPI recordedQueryCounter(LARGE_INTEGER *counter)
{
    const BOOL ok = realQueryCounter(counter);
    if (ok)
        recordClockRead('Q', 0, quint64(counter->QuadPart));
    return ok;
}

// Replaces every import-table entry of module that holds target; returns how
// many it replaced.
int patchImports(HMODULE module, void *target, void *replacement)
{
    auto *base = reinterpret_cast<unsigned char *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress)
        return 0;
    int replaced = 0;
    for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name; ++d) {
        for (auto *slot = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk); slot->u1.Function; ++slot) {
            if (reinterpret_cast<void *>(slot->u1.Function) != target)
                continue;
            DWORD old = 0;
            if (VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), PAGE_READWRITE, &old)) {
                slot->u1.Function = reinterpret_cast<decltype(slot->u1.Function)>(replacement);
                VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), old, &old);
                ++replaced;
            }
        }
    }
    return replaced;
}

void installClockRecorders(HMODULE library)
{
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!library || !kernel || realGetThreadTimes)
        return;
    clockUiThread = GetCurrentThreadId();
    realGetThreadTimes = reinterpret_cast<GetThreadTimesFn>(reinterpret_cast<void *>(GetProcAddress(kernel, "GetThreadTimes")));
    realQueryCounter =
        reinterpret_cast<QueryCounterFn>(reinterpret_cast<void *>(GetProcAddress(kernel, "QueryPerformanceCounter")));
    const int times = patchImports(library, reinterpret_cast<void *>(realGetThreadTimes),
                                   reinterpret_cast<void *>(&recordedGetThreadTimes));
    realGetProcessTimes =
        reinterpret_cast<GetThreadTimesFn>(reinterpret_cast<void *>(GetProcAddress(kernel, "GetProcessTimes")));
    const int processTimes = patchImports(library, reinterpret_cast<void *>(realGetProcessTimes),
                                          reinterpret_cast<void *>(&recordedGetProcessTimes));
    const int counters = patchImports(library, reinterpret_cast<void *>(realQueryCounter),
                                      reinterpret_cast<void *>(&recordedQueryCounter));
    journal(QStringLiteral("accountingOn"), {{QStringLiteral("threadTimes"), times},
                                             {QStringLiteral("processTimes"), processTimes},
                                             {QStringLiteral("counter"), counters}});
}

void journalClockReads()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const size_t n = std::min(clockReadCount.load(), kClockReadCapacity);
    QJsonArray reads, spins;
    for (size_t i = 0; i < n; ++i) {
        const ClockRead &r = clockReads[i];
        reads.append(QJsonArray{QString(QLatin1Char(r.kind)), double(r.caller), double(r.thread), double(r.value)});
    }
    for (const auto &span : spinSpans)
        spins.append(QJsonArray{double(span.first), double(span.second)});
    journal(QStringLiteral("accounting"), {{QStringLiteral("frequency"), double(frequency.QuadPart)},
                                           {QStringLiteral("lost"), double(clockReadCount.load() - n)},
                                           {QStringLiteral("reads"), reads},
                                           {QStringLiteral("spins"), spins}});
}

qint64 counterNow()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// Milliseconds between two counter values, as the host measures how long it
// stopped pumping.
double counterMs(qint64 from, qint64 to)
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    return double(to - from) * 1000.0 / frequency;
}

// "modalhang": a nested modal loop of the host's own, as a dialog's (its
// own GetMessageW and DispatchMessageW, not Qt's), in which a timer's
// message blocks the thread for modalHangMs; a second after the block the
// loop ends. As in a Qt host, Qt's own timers go on in it (a caret's blink,
// an animation): a 25 ms Qt timer runs for the loop's life, its messages
// reaching Qt's window through that loop. The block's span, on the counter,
// for the journal.
int modalHangMs = 0;
bool modalLoopDone = false;
qint64 modalBlockBegin = 0, modalBlockEnd = 0;

void CALLBACK modalLoopEnds(HWND, UINT, UINT_PTR timer, DWORD)
{
    KillTimer(nullptr, timer);
    modalLoopDone = true;
}

void CALLBACK modalLoopBlocks(HWND, UINT, UINT_PTR timer, DWORD)
{
    KillTimer(nullptr, timer);
    modalBlockBegin = counterNow();
    hostChainOuter(modalHangMs, false);
    modalBlockEnd = counterNow();
    // Input queued behind the block, as a dialog finds it: the loop takes
    // a message as soon as it runs again.
    PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
    SetTimer(nullptr, 0, 1000, &modalLoopEnds);
}

void runModalHang(int ms)
{
    modalHangMs = ms;
    modalLoopDone = false;
    QTimer qtTimer;
    qtTimer.setTimerType(Qt::CoarseTimer);
    qtTimer.start(25);
    SetTimer(nullptr, 0, 500, &modalLoopBlocks);
    MSG message;
    while (!modalLoopDone && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// "qtmodalhang": a nested Qt loop (QEventLoop::exec inside a handler, as a
// dialog's exec runs one), in which a Qt timer's handler blocks the thread
// for ms; input queued behind the block is taken at once after it, and a
// second later the loop ends. The block's span as for "modalhang".
void runQtModalHang(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(500, &loop, [&loop, ms] {
        modalBlockBegin = counterNow();
        hostChainOuter(ms, false);
        modalBlockEnd = counterNow();
        PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    });
    loop.exec();
}

using AcceptHostMessageFn = int(__stdcall *)(void *, void *, const wchar_t *, void *, void *);
using StopMonitoringFn = void(__stdcall *)();

// How long the main window takes to answer WM_NULL (0: at once), and the
// event it sets when one arrives.
std::atomic<int> slowNullMs{0};
HANDLE nullArrivedEvent()
{
    static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

class ScriptRunner : public QObject
{
public:
    ~ScriptRunner()
    {
        for (std::thread &thread : m_background)
            thread.join();
    }

    ScriptRunner(QStringList steps, HMODULE library, AcceptHostMessageFn accept, StopMonitoringFn stop)
        : m_steps(std::move(steps)), m_library(library), m_accept(accept), m_stop(stop)
    {
    }

    void next()
    {
        if (m_index >= m_steps.size()) {
            journal(QStringLiteral("scriptEnd"));
            QCoreApplication::quit();
            return;
        }
        const QString line = m_steps.at(m_index++).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            schedule(0);
            return;
        }
        const int blank = line.indexOf(QLatin1Char(' '));
        const QString verb = blank < 0 ? line : line.left(blank);
        const QString rest = blank < 0 ? QString() : line.mid(blank + 1);
        // A stop of pumping begins here, inside the message that ran this
        // step: the host's measure of it covers its own journal line too.
        m_stepBegin = counterNow();
        journal(QStringLiteral("step"), {{QStringLiteral("step"), line}});
        schedule(run(verb, rest));
    }

private:
    void schedule(int ms)
    {
        if (ms >= 0)
            QTimer::singleShot(ms, this, [this] { next(); });
    }

    // Runs one step; returns how long to pump messages before the next one,
    // or -1 when the script ends here.
    int run(const QString &verb, const QString &rest)
    {
        if (verb == QLatin1String("load")) {
            const QString path = QFileInfo(rest).isAbsolute()
                ? rest : QDir(QCoreApplication::applicationDirPath()).filePath(rest);
            HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()));
            journal(QStringLiteral("loaded"), {{QStringLiteral("module"), rest}, {QStringLiteral("ok"), module != nullptr}});
        } else if (verb == QLatin1String("accept") || verb == QLatin1String("acceptnull")) {
            HostCallback callback;
            int result = -1;
            if (m_accept)
                result = m_accept(nullptr, nullptr, reinterpret_cast<const wchar_t *>(rest.utf16()), nullptr,
                                  verb == QLatin1String("accept") ? &callback : nullptr);
            journal(QStringLiteral("accept"), {{QStringLiteral("text"), rest},
                                               {QStringLiteral("result"), result},
                                               {QStringLiteral("done"), callback.calls}});
        } else if (verb == QLatin1String("stop")) {
            if (m_stop)
                m_stop();
        } else if (verb == QLatin1String("pump")) {
            return rest.toInt();
        } else if (verb == QLatin1String("hang") || verb == QLatin1String("spin")) {
            const qint64 begin = counterNow();
            hostChainOuter(rest.toInt(), verb == QLatin1String("spin"));
            const qint64 end = counterNow();
            if (verb == QLatin1String("spin"))
                spinSpans.push_back({begin, end});
            journal(QStringLiteral("resumed"), {{QStringLiteral("step"), verb},
                                                {QStringLiteral("stoppedMs"), counterMs(m_stepBegin, end)}});
        } else if (verb == QLatin1String("modalhang") || verb == QLatin1String("qtmodalhang")) {
            if (verb == QLatin1String("modalhang"))
                runModalHang(rest.toInt());
            else
                runQtModalHang(rest.toInt());
            journal(QStringLiteral("resumed"), {{QStringLiteral("step"), verb},
                                                {QStringLiteral("stoppedMs"), counterMs(modalBlockBegin, modalBlockEnd)}});
        } else if (verb == QLatin1String("lockcycle")) {
            hostLockCycle(rest.toInt());
            journal(QStringLiteral("resumed"), {{QStringLiteral("step"), verb}});
        } else if (verb == QLatin1String("chain")) {
            runChain(rest);
            journal(QStringLiteral("resumed"), {{QStringLiteral("step"), verb}});
        } else if (verb == QLatin1String("lockheap")) {
            hostChainHeapLocked(rest.toInt());
            journal(QStringLiteral("resumed"), {{QStringLiteral("step"), verb}});
        } else if (verb == QLatin1String("alloc")) {
            const SIZE_T bytes = SIZE_T(rest.toUInt()) << 20;
            auto *block = static_cast<char *>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
            for (SIZE_T i = 0; block && i < bytes; i += 4096)
                block[i] = 1;
            journal(QStringLiteral("allocated"), {{QStringLiteral("mib"), rest.toInt()}, {QStringLiteral("ok"), block != nullptr}});
        } else if (verb == QLatin1String("shm")) {
            const int blank = rest.indexOf(QLatin1Char(' '));
            const QString key = blank < 0 ? rest : rest.left(blank);
            const QByteArray text = blank < 0 ? QByteArray() : rest.mid(blank + 1).toUtf8();
            auto segment = std::make_unique<QSharedMemory>(key);
            const bool ok = segment->create(text.size() + 1);
            if (ok) {
                segment->lock();
                memcpy(segment->data(), text.constData(), size_t(text.size()) + 1);
                segment->unlock();
                m_segments.push_back(std::move(segment));
            }
            journal(QStringLiteral("shm"), {{QStringLiteral("key"), key}, {QStringLiteral("ok"), ok}});
        } else if (verb == QLatin1String("cycles")) {
            // cycles <n> <start command line>: start, stop and term n times.
            const int blank = rest.indexOf(QLatin1Char(' '));
            const int count = rest.left(blank).toInt();
            const QString start = rest.mid(blank + 1);
            int taken = 0;
            for (int i = 0; m_accept && i < count; ++i) {
                HostCallback callback;
                if (m_accept(nullptr, nullptr, reinterpret_cast<const wchar_t *>(start.utf16()), nullptr, &callback) == 99)
                    ++taken;
                if (m_stop)
                    m_stop();
                m_accept(nullptr, nullptr, L"ZynHost:DoUpgrade", nullptr, &callback);
            }
            journal(QStringLiteral("cycles"), {{QStringLiteral("count"), count}, {QStringLiteral("taken"), taken}});
        } else if (verb == QLatin1String("stress")) {
            stress(rest);
        } else if (verb == QLatin1String("stopfromworker")) {
            // The first call into the library from a thread that is not the
            // application's: it makes the controller there.
            std::thread worker([this] {
                if (m_stop)
                    m_stop();
            });
            worker.join();
            journal(QStringLiteral("stoppedFromWorker"));
        } else if (verb == QLatin1String("account")) {
            HMODULE library = nullptr;
            if (m_accept)
                GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(reinterpret_cast<void *>(m_accept)), &library);
            installClockRecorders(library);
        } else if (verb == QLatin1String("accounting")) {
            journalClockReads();
        } else if (verb == QLatin1String("free")) {
            // The host is done with the library: it frees it, as a host may
            // after done(), and calls it no more.
            const bool freed = m_library && FreeLibrary(m_library);
            m_library = nullptr;
            m_accept = nullptr;
            m_stop = nullptr;
            journal(QStringLiteral("freed"), {{QStringLiteral("ok"), freed},
                                              {QStringLiteral("stillLoaded"), GetModuleHandleW(L"lagscout.dll") != nullptr}});
        } else if (verb == QLatin1String("hangvary")) {
            // hangvary <ms>: blocks without pumping for ms, in 700 ms pieces
            // at call depths 0 to 4 in turn, so two stack captures a second
            // apart differ and the probe keeps asking the window.
            const ULONGLONG end = GetTickCount64() + ULONGLONG(rest.toInt());
            for (int depth = 0; GetTickCount64() < end; depth = (depth + 1) % 5)
                hostDescend(depth, hostOpenDocument, int(qMin<ULONGLONG>(700, end - GetTickCount64())));
            journal(QStringLiteral("resumed"), {{QStringLiteral("step"), verb},
                                                {QStringLiteral("stoppedMs"), counterMs(m_stepBegin, counterNow())}});
        } else if (verb == QLatin1String("slownull")) {
            slowNullMs = rest.toInt();
        } else if (verb == QLatin1String("doonnull")) {
            // doonnull <delay ms> <timeout ms>: a host thread waits for the
            // next WM_NULL to reach the (slow) main window, sends a "Do"
            // the delay after it, and journals the answer and its time.
            const QStringList parts = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            const int delay = parts.value(0).toInt(), timeout = parts.value(1, QStringLiteral("30000")).toInt();
            AcceptHostMessageFn accept = m_accept;
            ResetEvent(nullArrivedEvent());
            m_background.emplace_back([accept, delay, timeout] {
                const bool arrived = WaitForSingleObject(nullArrivedEvent(), DWORD(timeout)) == WAIT_OBJECT_0;
                int result = -1;
                CountingCallback callback;
                const ULONGLONG sent = GetTickCount64() + ULONGLONG(arrived ? delay : 0);
                if (arrived && accept) {
                    Sleep(DWORD(delay));
                    result = accept(nullptr, nullptr, L"ZynHost:DoUpgrade", nullptr, &callback);
                }
                journal(QStringLiteral("doOnNull"), {{QStringLiteral("arrived"), arrived},
                                                    {QStringLiteral("result"), result},
                                                    {QStringLiteral("done"), callback.calls},
                                                    {QStringLiteral("ms"), double(GetTickCount64() - sent)}});
            });
        } else if (verb == QLatin1String("measure")) {
            journalResources(rest);
        } else if (verb == QLatin1String("quit")) {
            QCoreApplication::quit();
            return -1;
        } else if (verb == QLatin1String("exit")) {
            ExitProcess(UINT(rest.toUInt()));
        } else {
            journal(QStringLiteral("unknownStep"), {{QStringLiteral("step"), verb}});
        }
        return 0;
    }

    int accept(const wchar_t *text, CountingCallback *callback)
    {
        return m_accept ? m_accept(nullptr, nullptr, text, nullptr, callback) : -1;
    }

    // stress <n> <seconds> <start command line>: this thread runs cycles of
    // a start and a "Do" message (upgrade and state transfer in turn) while
    // two other host threads call StopMonitoring and the three queries in
    // loops, until n cycles are done or the seconds have passed, whichever
    // comes first; the journal says how far it got.
    void stress(const QString &rest)
    {
        const QStringList parts = rest.split(QLatin1Char(' '));
        const int count = parts.value(0).toInt();
        const qint64 boundMs = qint64(parts.value(1).toInt()) * 1000;
        const QString start = parts.mid(2).join(QLatin1Char(' '));
        std::atomic<bool> finished{false};
        std::atomic<int> stops{0}, queries{0}, badQueries{0};
        auto hostThread = [&](int first) {
            static const wchar_t *const names[] = {L"ZynHost:QueryUpgrade", L"ZynHost:QueryStateTransfer",
                                                   L"ZynHost:QueryProcessExit"};
            for (int i = first; !finished.load(); ++i) {
                if (m_stop)
                    m_stop();
                ++stops;
                CountingCallback callback;
                if (accept(names[i % 3], &callback) != 99 || callback.calls != 1)
                    ++badQueries;
                ++queries;
                // On a machine with few processors two loops that never
                // yield leave the cycling thread almost no time; the calls
                // still overlap every step of its cycles.
                SwitchToThread();
            }
        };
        std::thread first(hostThread, 0);
        std::thread second(hostThread, 1);
        const ULONGLONG end = GetTickCount64() + ULONGLONG(boundMs);
        int cycles = 0, taken = 0, transfers = 0;
        for (; cycles < count && GetTickCount64() < end; ++cycles) {
            CountingCallback started, answered;
            if (accept(reinterpret_cast<const wchar_t *>(start.utf16()), &started) == 99)
                ++taken;
            const wchar_t *transfer = cycles % 2 ? L"ZynHost:DoStateTransfer" : L"ZynHost:DoUpgrade";
            if (accept(transfer, &answered) == 99 && answered.calls == 1)
                ++transfers;
        }
        finished = true;
        first.join();
        second.join();
        journal(QStringLiteral("stress"), {{QStringLiteral("count"), count}, {QStringLiteral("cycles"), cycles},
                                           {QStringLiteral("boundMs"), double(boundMs)},
                                           {QStringLiteral("taken"), taken},
                                           {QStringLiteral("transfers"), transfers},
                                           {QStringLiteral("stops"), stops.load()},
                                           {QStringLiteral("queries"), queries.load()},
                                           {QStringLiteral("badQueries"), badQueries.load()}});
    }

    QStringList m_steps;
    int m_index = 0;
    qint64 m_stepBegin = 0; // counter at the start of the current step
    HMODULE m_library;
    AcceptHostMessageFn m_accept;
    StopMonitoringFn m_stop;
    std::vector<std::unique_ptr<QSharedMemory>> m_segments;
    std::vector<std::thread> m_background;
};

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // "slownull": the window answers WM_NULL slowly while its thread pumps.
    if (message == WM_NULL && slowNullMs.load() > 0) {
        SetEvent(nullArrivedEvent());
        Sleep(DWORD(slowNullMs.load()));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND createMainWindow()
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"LagscoutHostWindow";
    RegisterClassW(&windowClass);
    const QString title = QCoreApplication::applicationName() + QStringLiteral(" (lagscout host)");
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, reinterpret_cast<const wchar_t *>(title.utf16()),
                                  WS_OVERLAPPEDWINDOW, 40, 40, 480, 320, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window)
        ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

QStringList readScript(const QStringList &arguments)
{
    const int at = arguments.indexOf(QStringLiteral("--script"));
    if (at < 0 || at + 1 >= arguments.size())
        return {};
    QFile file(arguments.at(at + 1));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

// After the event loop: whether the library's controller is a child of the
// application object, and a record when it is destroyed with it.
void journalController(QCoreApplication &app)
{
    QObject *controller = nullptr;
    for (QObject *child : app.children())
        if (qstrcmp(child->metaObject()->className(), "KPerformanceMonitor") == 0)
            controller = child;
    journal(QStringLiteral("controller"), {{QStringLiteral("isChild"), controller != nullptr}});
    if (controller)
        QObject::connect(controller, &QObject::destroyed, [] { journal(QStringLiteral("controllerDestroyed")); });
}

} // namespace

// --- the lifecycle in every order, through the exports only -----------------
// zyn.exe --chaos <seconds> <seed> [<start command line>]
// Rounds until the seconds have passed: a first call from a worker thread
// before the application object exists; then three host threads calling
// every export in a seeded random order (a start, the two "Do" messages, the
// three queries, StopMonitoring, EntryPoint, now and then a quit posted to
// the application) while an application object is made, while its event
// loop runs, while the quit handler runs, after the loop has returned, while
// the application object is destroyed and after it is gone. After the last
// round the host asks a query, frees the library after done() and quits one
// more application. Journals "chaos" with the figures; a watchdog ends the
// process with code 2 ("chaosStalled") when no call has come back for 60 s.
namespace {

// The random hosts' guard against a stall: once a second it looks at the
// count of calls that came back; when it has not moved for idleSeconds, it
// journals what stalled() records and ends the process with code 2. It
// stops when stop() is called or it goes out of scope.
class StallWatchdog
{
public:
    StallWatchdog(const std::atomic<long long> &calls, int idleSeconds, std::function<void(long long)> stalled)
        : m_thread([this, &calls, idleSeconds, stalled] {
              long long seen = -1;
              for (int idle = 0; !m_over.load(); Sleep(1000)) {
                  const long long now = calls.load();
                  idle = now == seen ? idle + 1 : 0;
                  seen = now;
                  if (idle >= idleSeconds) {
                      stalled(now);
                      TerminateProcess(GetCurrentProcess(), 2);
                  }
              }
          })
    {
    }
    StallWatchdog(const StallWatchdog &) = delete;
    StallWatchdog &operator=(const StallWatchdog &) = delete;
    ~StallWatchdog() { stop(); }
    void stop()
    {
        m_over = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_over{false}; // before m_thread, which reads it
    std::thread m_thread;
};

using EntryPointFn = int(__stdcall *)(void *, void *, const wchar_t *, void *);

struct ChaosFigures
{
    std::atomic<long long> calls{0}, starts{0}, transfers{0}, transfersNotTaken{0}, queries{0}, stops{0}, entries{0},
        quits{0}, badAnswers{0};
};

// The application object of the round, for the quits the host threads post;
// the main thread clears it under the lock before destroying the object.
struct ChaosApplication
{
    std::mutex lock;
    QCoreApplication *app = nullptr;
};

// One call of the exports, chosen by random; returns false when its answer is
// not what the exports promise: 99 for a start or a query (with exactly one
// done() for a query); for a "Do", 99 with one done(), or 100 without one
// while the monitor thread still runs; -1 at once for EntryPoint on a host
// worker (it makes no application object there).
bool chaosCall(std::mt19937 &random, AcceptHostMessageFn accept, StopMonitoringFn stop, EntryPointFn entry,
               const QString &start, ChaosFigures &figures, ChaosApplication &current)
{
    static const wchar_t *const messages[] = {L"ZynHost:DoUpgrade", L"ZynHost:DoStateTransfer",
                                              L"ZynHost:QueryUpgrade", L"ZynHost:QueryStateTransfer",
                                              L"ZynHost:QueryProcessExit"};
    const unsigned pick = random() % 1000;
    bool good = true;
    if (pick < 300) {
        CountingCallback callback;
        good = accept(nullptr, nullptr, reinterpret_cast<const wchar_t *>(start.utf16()), nullptr, &callback) == 99
            && callback.calls == 0;
        ++figures.starts;
    } else if (pick < 850) {
        const int which = int(pick % 5);
        CountingCallback callback;
        const int answer = accept(nullptr, nullptr, messages[which], nullptr, &callback);
        if (which < 2 && answer == 100 && callback.calls == 0)
            ++figures.transfersNotTaken;
        else
            good = answer == 99 && callback.calls == 1;
        ++(which < 2 ? figures.transfers : figures.queries);
    } else if (pick < 990) {
        stop();
        ++figures.stops;
    } else if (pick < 998) {
        if (entry)
            good = entry(nullptr, nullptr, reinterpret_cast<const wchar_t *>(start.utf16()), nullptr) == -1;
        ++figures.entries;
    } else {
        std::lock_guard<std::mutex> lock(current.lock);
        if (current.app) {
            QMetaObject::invokeMethod(current.app, "quit", Qt::QueuedConnection);
            ++figures.quits;
        }
    }
    ++figures.calls;
    return good;
}

QString libraryBesideProgram()
{
    return standin::setting("LIBRARY", standin::moduleFolder(reinterpret_cast<const void *>(&threadCount))
                                           + QStringLiteral("\\lagscout.dll"));
}

int runChaos(int argc, char **argv, int seconds, quint32 seed, const QString &start)
{
    const QString library = libraryBesideProgram();
    HMODULE lagscout = LoadLibraryW(reinterpret_cast<const wchar_t *>(library.utf16()));
    auto accept = lagscout ? reinterpret_cast<AcceptHostMessageFn>(GetProcAddress(lagscout, "AcceptHostMessage")) : nullptr;
    auto stop = lagscout ? reinterpret_cast<StopMonitoringFn>(GetProcAddress(lagscout, "StopMonitoring")) : nullptr;
    auto entry = lagscout ? reinterpret_cast<EntryPointFn>(GetProcAddress(lagscout, "EntryPoint")) : nullptr;
    if (!accept || !stop || !entry) {
        journal(QStringLiteral("chaos"), {{QStringLiteral("libraryLoaded"), false}});
        return 1;
    }
    ChaosFigures figures;
    StallWatchdog watchdog(figures.calls, 60, [](long long calls) {
        journal(QStringLiteral("chaosStalled"), {{QStringLiteral("calls"), double(calls)}});
    });

    std::mt19937 mainRandom(seed);
    const ULONGLONG end = GetTickCount64() + ULONGLONG(seconds) * 1000;
    int rounds = 0, roundsOffAtOnce = 0, roundsOffBaseline = 0, baseline = -1, lastThreads = -1;
    while (rounds == 0 || GetTickCount64() < end) {
        std::thread([&] {
            CountingCallback callback;
            if (accept(nullptr, nullptr, L"ZynHost:QueryUpgrade", nullptr, &callback) != 99 || callback.calls != 1)
                ++figures.badAnswers;
            ++figures.calls;
        }).join();
        ChaosApplication current;
        std::atomic<bool> roundOver{false};
        std::vector<std::thread> hostThreads;
        for (int t = 0; t < 3; ++t) {
            const quint32 threadSeed = seed ^ (quint32(rounds) * 2654435761u) ^ (quint32(t + 1) * 40503u);
            hostThreads.emplace_back([&, threadSeed] {
                std::mt19937 random(threadSeed);
                while (!roundOver.load()) {
                    if (!chaosCall(random, accept, stop, entry, start, figures, current))
                        ++figures.badAnswers;
                    SwitchToThread();
                }
            });
        }
        // The host threads are already calling while the object is made.
        Sleep(DWORD(mainRandom() % 5));
        {
            HostApplication app(argc, argv);
            {
                std::lock_guard<std::mutex> lock(current.lock);
                current.app = &app;
            }
            QTimer::singleShot(int(50 + mainRandom() % 450), &app, &QCoreApplication::quit);
            app.exec();
            // The loop has returned: the calls go on a little without it.
            Sleep(DWORD(mainRandom() % 20));
            std::lock_guard<std::mutex> lock(current.lock);
            current.app = nullptr;
        } // destroyed while the host threads call
        // ... and they go on a little after it is gone.
        Sleep(DWORD(mainRandom() % 20));
        roundOver = true;
        for (std::thread &thread : hostThreads)
            thread.join();
        lastThreads = threadCount();
        // The first round brings the threads Qt and the system keep for
        // good (the watcher of adopted threads); every round after must end
        // with the same count.
        if (baseline < 0) {
            baseline = lastThreads;
        } else if (lastThreads != baseline) {
            const int atOnce = lastThreads;
            int waitedMs = 0;
            for (; waitedMs < 3000 && lastThreads != baseline; waitedMs += 50) {
                Sleep(50);
                lastThreads = threadCount();
            }
            journal(QStringLiteral("chaosRoundOff"), {{QStringLiteral("round"), rounds},
                                                      {QStringLiteral("threads"), atOnce},
                                                      {QStringLiteral("threadsLater"), lastThreads},
                                                      {QStringLiteral("waitedMs"), waitedMs}});
            ++roundsOffAtOnce;
            if (lastThreads != baseline)
                ++roundsOffBaseline;
        }
        ++rounds;
    }

    CountingCallback lastAnswer;
    const bool answered = accept(nullptr, nullptr, L"ZynHost:QueryUpgrade", nullptr, &lastAnswer) == 99
        && lastAnswer.calls == 1;
    const bool freed = FreeLibrary(lagscout) != FALSE;
    {
        HostApplication app(argc, argv);
        QTimer::singleShot(50, &app, &QCoreApplication::quit);
        app.exec();
    }
    watchdog.stop();
    journal(QStringLiteral("chaos"),
            {{QStringLiteral("libraryLoaded"), true}, {QStringLiteral("seed"), double(seed)},
             {QStringLiteral("seconds"), seconds}, {QStringLiteral("rounds"), rounds},
             {QStringLiteral("calls"), double(figures.calls.load())}, {QStringLiteral("starts"), double(figures.starts.load())},
             {QStringLiteral("transfers"), double(figures.transfers.load())},
             {QStringLiteral("transfersNotTaken"), double(figures.transfersNotTaken.load())},
             {QStringLiteral("entries"), double(figures.entries.load())},
             {QStringLiteral("queries"), double(figures.queries.load())}, {QStringLiteral("stops"), double(figures.stops.load())},
             {QStringLiteral("quits"), double(figures.quits.load())},
             {QStringLiteral("badAnswers"), double(figures.badAnswers.load()) + (answered ? 0 : 1)},
             {QStringLiteral("threadsBaseline"), baseline}, {QStringLiteral("threadsEnd"), lastThreads},
             {QStringLiteral("roundsOffAtOnce"), roundsOffAtOnce}, {QStringLiteral("roundsOffBaseline"), roundsOffBaseline},
             {QStringLiteral("freed"), freed}});
    return 0;
}

} // namespace

// --- stops that land in the dump wait, through the exports only -------------
// zyn.exe --storm <pairs> <seed> [<start command line>]
// An over-limit storm: the start names a dumpable property over its limit,
// so every start soon has the monitor thread wait for a dump program (the
// stand-in, told to outlive that wait). Two host threads each wait until a
// dump program of this process runs, then send a stop (StopMonitoring or
// one of the two "Do" messages, chosen by the seed) and within 0.1 s a
// start, until <pairs> such pairs are done between them; while no dump
// program comes they repeat the start (one refused while the stopped
// thread still ends is taken again); when none comes for 30 s the storm
// ends there ("dumpWaitsRanOut"). The main thread runs the application's
// event loop throughout; the stop comes at once or up to 1.5 s after the
// dump program appeared. Journals "storm" with the figures; a watchdog
// journals "stormStalled" with what each host thread was doing and ends the
// process with code 2 when no call has come back for 40 s.
namespace {

struct StormFigures
{
    std::atomic<long long> calls{0}, pairs{0}, stopsInDumpWait{0}, stopMonitorings{0}, transfers{0},
        transfersNotTaken{0}, starts{0}, dumpWaitsRanOut{0}, badAnswers{0};
    std::atomic<long long> longestStopMs{0}, longestTransferMs{0}, longestStartMs{0};
};

// What a host thread is doing, for the watchdog's record of a stall.
struct StormThreadState
{
    std::atomic<int> step{0}; // 0 waiting for a dump program, 1 stop, 2 "Do", 3 start, 4 done
    std::atomic<ULONGLONG> since{0};
};

void raiseTo(std::atomic<long long> &longest, long long value)
{
    long long seen = longest.load();
    while (value > seen && !longest.compare_exchange_weak(seen, value)) {
    }
}

// A dump program this process started that still runs (its process
// number), or 0. A process snapshot may still list one that has just ended:
// only one whose handle is not signalled counts.
DWORD liveDumpProgram()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    DWORD found = 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId() || _wcsicmp(entry.szExeFile, L"faultsnap.exe") != 0)
            continue;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
            found = entry.th32ProcessID;
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

int runStorm(int argc, char **argv, int pairs, quint32 seed, const QString &start)
{
    const QString library = libraryBesideProgram();
    HMODULE lagscout = LoadLibraryW(reinterpret_cast<const wchar_t *>(library.utf16()));
    auto accept = lagscout ? reinterpret_cast<AcceptHostMessageFn>(GetProcAddress(lagscout, "AcceptHostMessage")) : nullptr;
    auto stop = lagscout ? reinterpret_cast<StopMonitoringFn>(GetProcAddress(lagscout, "StopMonitoring")) : nullptr;
    if (!accept || !stop) {
        journal(QStringLiteral("storm"), {{QStringLiteral("libraryLoaded"), false}});
        return 1;
    }
    StormFigures figures;
    StormThreadState states[2];
    std::mutex dumpersLock;
    std::set<DWORD> dumpersSeen; // with dumpersLock
    StallWatchdog watchdog(figures.calls, 40, [&](long long calls) {
        const ULONGLONG at = GetTickCount64();
        journal(QStringLiteral("stormStalled"),
                {{QStringLiteral("calls"), double(calls)}, {QStringLiteral("pairs"), double(figures.pairs.load())},
                 {QStringLiteral("steps"), QJsonArray{states[0].step.load(), states[1].step.load()}},
                 {QStringLiteral("stepMs"), QJsonArray{double(at - states[0].since.load()),
                                                       double(at - states[1].since.load())}},
                 {QStringLiteral("threadList"), threadList().join(QLatin1Char(' '))}});
    });

    const auto startOnce = [&] {
        CountingCallback callback;
        const ULONGLONG began = GetTickCount64();
        const int answer = accept(nullptr, nullptr, reinterpret_cast<const wchar_t *>(start.utf16()), nullptr, &callback);
        raiseTo(figures.longestStartMs, (long long)(GetTickCount64() - began));
        if (answer != 99 || callback.calls != 0)
            ++figures.badAnswers;
        ++figures.starts;
        ++figures.calls;
    };
    // A "Do" is handled (99, one done()) once monitoring has stopped, or not
    // taken (100, no done()) while the monitor thread still runs.
    const auto transfer = [&](const wchar_t *message) {
        CountingCallback callback;
        const ULONGLONG began = GetTickCount64();
        const int answer = accept(nullptr, nullptr, message, nullptr, &callback);
        raiseTo(figures.longestTransferMs, (long long)(GetTickCount64() - began));
        if (answer == 100 && callback.calls == 0)
            ++figures.transfersNotTaken;
        else if (answer != 99 || callback.calls != 1)
            ++figures.badAnswers;
        ++figures.transfers;
        ++figures.calls;
    };

    // One start and "Do" with a dump program in an application object of
    // its own bring the threads Qt and the system keep for good: the
    // baseline the thread count must come back to after the storm.
    int baseline = -1, threadsAtOnce = -1, threadsEnd = -1, settleMs = 0;
    bool dumpProgramLeft = false;
    {
        HostApplication app(argc, argv);
        CountingCallback callback;
        accept(nullptr, nullptr, L"ZynHost:QueryUpgrade", nullptr, &callback);
        startOnce();
        for (int waited = 0; !liveDumpProgram() && waited < 30000; waited += 10)
            Sleep(10);
        transfer(L"ZynHost:DoUpgrade");
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        app.exec();
    }
    for (int waited = 0; liveDumpProgram() && waited < 3000; waited += 50)
        Sleep(50);
    baseline = threadCount();
    {
        HostApplication app(argc, argv);
        // The first call on the application's own thread attaches the
        // library to it.
        {
            CountingCallback callback;
            if (accept(nullptr, nullptr, L"ZynHost:QueryUpgrade", nullptr, &callback) != 99 || callback.calls != 1)
                ++figures.badAnswers;
        }
        std::vector<std::thread> hostThreads;
        std::atomic<int> hostThreadsLeft{2};
        for (int t = 0; t < 2; ++t) {
            hostThreads.emplace_back([&, t] {
                std::mt19937 random(seed ^ (quint32(t + 1) * 2654435761u));
                StormThreadState &state = states[t];
                const auto enter = [&state](int step) {
                    state.since = GetTickCount64();
                    state.step = step;
                };
                while (figures.pairs.load() < pairs && figures.dumpWaitsRanOut.load() == 0) {
                    enter(0);
                    const ULONGLONG giveUp = GetTickCount64() + 30000;
                    ULONGLONG nextStart = 0;
                    DWORD dumper = 0;
                    while (!(dumper = liveDumpProgram()) && GetTickCount64() < giveUp) {
                        if (GetTickCount64() >= nextStart) {
                            enter(3);
                            startOnce();
                            enter(0);
                            nextStart = GetTickCount64() + 1000;
                        }
                        Sleep(10);
                    }
                    if (!dumper) {
                        ++figures.dumpWaitsRanOut;
                        continue;
                    }
                    {
                        std::lock_guard<std::mutex> lock(dumpersLock);
                        dumpersSeen.insert(dumper);
                    }
                    // The stop lands in the dump program's launch (at once:
                    // its process is there before CreateProcessW returns),
                    // in its start-up, or in the steady wait.
                    if (random() % 3 != 0)
                        Sleep(DWORD(random() % 1500));
                    ++figures.stopsInDumpWait;
                    switch (random() % 3) {
                    case 0: {
                        enter(1);
                        const ULONGLONG began = GetTickCount64();
                        stop();
                        raiseTo(figures.longestStopMs, (long long)(GetTickCount64() - began));
                        ++figures.stopMonitorings;
                        ++figures.calls;
                        break;
                    }
                    case 1:
                        enter(2);
                        transfer(L"ZynHost:DoUpgrade");
                        break;
                    default:
                        enter(2);
                        transfer(L"ZynHost:DoStateTransfer");
                        break;
                    }
                    Sleep(DWORD(random() % 100));
                    enter(3);
                    startOnce();
                    ++figures.pairs;
                }
                enter(4);
                if (--hostThreadsLeft == 0)
                    QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection);
            });
        }
        app.exec();
        for (std::thread &thread : hostThreads)
            thread.join();
        // The end: one "Do" stops what the last start began.
        transfer(L"ZynHost:DoUpgrade");
    }
    // No dump program outlives the stops (each is killed and reaped by the
    // monitor thread before it ends) ...
    for (int waited = 0; (dumpProgramLeft = liveDumpProgram() != 0) && waited < 3000; waited += 50)
        Sleep(50);
    // ... and the threads come back to the baseline (a joined thread may
    // still be listed for a moment under Wine).
    threadsAtOnce = threadsEnd = threadCount();
    for (; settleMs < 3000 && threadsEnd != baseline; settleMs += 50) {
        Sleep(50);
        threadsEnd = threadCount();
    }
    watchdog.stop();
    journal(QStringLiteral("storm"),
            {{QStringLiteral("libraryLoaded"), true}, {QStringLiteral("seed"), double(seed)},
             {QStringLiteral("pairsWanted"), pairs}, {QStringLiteral("pairs"), double(figures.pairs.load())},
             {QStringLiteral("stopsInDumpWait"), double(figures.stopsInDumpWait.load())},
             {QStringLiteral("stopMonitorings"), double(figures.stopMonitorings.load())},
             {QStringLiteral("transfers"), double(figures.transfers.load())},
             {QStringLiteral("transfersNotTaken"), double(figures.transfersNotTaken.load())},
             {QStringLiteral("starts"), double(figures.starts.load())},
             {QStringLiteral("calls"), double(figures.calls.load())},
             {QStringLiteral("dumpWaitsRanOut"), double(figures.dumpWaitsRanOut.load())},
             {QStringLiteral("dumpPrograms"), int(dumpersSeen.size())},
             {QStringLiteral("badAnswers"), double(figures.badAnswers.load())},
             {QStringLiteral("longestStopMs"), double(figures.longestStopMs.load())},
             {QStringLiteral("longestTransferMs"), double(figures.longestTransferMs.load())},
             {QStringLiteral("longestStartMs"), double(figures.longestStartMs.load())},
             {QStringLiteral("dumpProgramLeft"), dumpProgramLeft},
             {QStringLiteral("threadsAfterStorm"), threadsAtOnce}, {QStringLiteral("threadsBaseline"), baseline},
             {QStringLiteral("threadsEnd"), threadsEnd}, {QStringLiteral("settleMs"), settleMs},
             {QStringLiteral("threadList"), threadList().join(QLatin1Char(' '))}});
    return 0;
}

} // namespace

namespace {

// LAGSCOUT_FIRST_CALL_BEFORE_APP "1": before the application object exists,
// the library is loaded and a worker thread makes the first call (a stop),
// then ends.
void firstCallFromWorkerBeforeApplication()
{
    if (standin::setting("FIRST_CALL_BEFORE_APP") != QLatin1String("1"))
        return;
    const QString library = libraryBesideProgram();
    HMODULE lagscout = LoadLibraryW(reinterpret_cast<const wchar_t *>(library.utf16()));
    auto stop = lagscout ? reinterpret_cast<StopMonitoringFn>(GetProcAddress(lagscout, "StopMonitoring")) : nullptr;
    std::thread([stop] {
        if (stop)
            stop();
    }).join();
    journal(QStringLiteral("firstCallBeforeApplication"), {{QStringLiteral("called"), stop != nullptr}});
}

} // namespace

int main(int argc, char **argv)
{
    // One journal folder for the whole run: keep its files open, so that
    // the records made on the monitor thread cost it a write, not an open
    // and a close (the pass benchmark measures that thread).
    qputenv("LAGSCOUT_JOURNAL_KEEP_OPEN", "1");
    for (int i = 1; i + 2 < argc; ++i) {
        if (qstrcmp(argv[i], "--chaos") == 0) {
            QStringList start;
            for (int j = i + 3; j < argc; ++j)
                start.append(QString::fromLocal8Bit(argv[j]));
            return runChaos(argc, argv, atoi(argv[i + 1]), quint32(strtoul(argv[i + 2], nullptr, 10)),
                            start.isEmpty() ? QStringLiteral("zyn.exe zyn!/PRESPONSE_TIME") : start.join(QLatin1Char(' ')));
        }
        if (qstrcmp(argv[i], "--storm") == 0) {
            QStringList start;
            for (int j = i + 3; j < argc; ++j)
                start.append(QString::fromLocal8Bit(argv[j]));
            return runStorm(argc, argv, atoi(argv[i + 1]), quint32(strtoul(argv[i + 2], nullptr, 10)),
                            start.isEmpty() ? QStringLiteral("zyn.exe \"zyn!/MEM_PRIVATEBYTES=1 /Dump=MEM_PRIVATEBYTES /avgtimes=2 /qmxlog\"")
                                            : start.join(QLatin1Char(' ')));
        }
    }
    firstCallFromWorkerBeforeApplication();
    int code = 0;
    {
        HostApplication app(argc, argv);
        HWND window = createMainWindow();

        const QString library = standin::setting(
            "LIBRARY", QDir::toNativeSeparators(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("lagscout.dll"))));
        HMODULE lagscout = LoadLibraryW(reinterpret_cast<const wchar_t *>(library.utf16()));
        auto accept = lagscout ? reinterpret_cast<AcceptHostMessageFn>(GetProcAddress(lagscout, "AcceptHostMessage")) : nullptr;
        auto stop = lagscout ? reinterpret_cast<StopMonitoringFn>(GetProcAddress(lagscout, "StopMonitoring")) : nullptr;

        journal(QStringLiteral("started"),
                {{QStringLiteral("app"), QCoreApplication::applicationName()},
                 {QStringLiteral("window"), hex(reinterpret_cast<quintptr>(window))},
                 {QStringLiteral("uiThread"), double(GetCurrentThreadId())},
                 {QStringLiteral("library"), library},
                 {QStringLiteral("libraryLoaded"), lagscout != nullptr},
                 {QStringLiteral("moduleBase"), hex(reinterpret_cast<quintptr>(GetModuleHandleW(nullptr)))},
                 {QStringLiteral("hostChainInner"), hex(reinterpret_cast<quintptr>(&hostChainInner))},
                 {QStringLiteral("hostChainMiddle"), hex(reinterpret_cast<quintptr>(&hostChainMiddle))},
                 {QStringLiteral("hostChainOuter"), hex(reinterpret_cast<quintptr>(&hostChainOuter))},
                 {QStringLiteral("hostChainHeapLocked"), hex(reinterpret_cast<quintptr>(&hostChainHeapLocked))},
                 {QStringLiteral("commandLine"), QString::fromWCharArray(GetCommandLineW())}});

        ScriptRunner runner(readScript(QCoreApplication::arguments()), lagscout, accept, stop);
        QTimer::singleShot(0, &runner, [&runner] { runner.next(); });
        code = app.exec();
        journalResources(QStringLiteral("afterQuit"));
        journalController(app);
        journal(QStringLiteral("exit"), {{QStringLiteral("code"), code}});
        if (window)
            DestroyWindow(window);
    }
    journalResources(QStringLiteral("afterApplication"));
    return code;
}

#include "hostapp.moc"
