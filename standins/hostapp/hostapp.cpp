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
#include <memory>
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

template <int Slot>
long __stdcall hostInterfaceSlot(HostInterface *, int arg)
{
    journal(QStringLiteral("hostInterfaceCall"), {{QStringLiteral("slot"), Slot}, {QStringLiteral("arg"), arg}});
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
    }
};

namespace {

// Private bytes and thread count of this process, for soak runs.
void journalResources(const QString &label)
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&counters), sizeof(counters));
    int threads = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == GetCurrentProcessId())
                ++threads;
        CloseHandle(snapshot);
    }
    journal(QStringLiteral("resources"), {{QStringLiteral("label"), label},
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

using AcceptHostMessageFn = int(__stdcall *)(void *, void *, const wchar_t *, void *, void *);
using StopMonitoringFn = void(__stdcall *)();

class ScriptRunner : public QObject
{
public:
    ScriptRunner(QStringList steps, AcceptHostMessageFn accept, StopMonitoringFn stop)
        : m_steps(std::move(steps)), m_accept(accept), m_stop(stop)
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
            if (verb == QLatin1String("spin"))
                spinSpans.push_back({begin, counterNow()});
            journal(QStringLiteral("resumed"), {{QStringLiteral("step"), verb}});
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

    // stress <n> <start command line>: this thread runs n cycles of a start
    // and a "Do" message (upgrade and state transfer in turn) while two
    // other host threads call StopMonitoring and the three queries in loops
    // until the cycles are done.
    void stress(const QString &rest)
    {
        const int blank = rest.indexOf(QLatin1Char(' '));
        const int count = rest.left(blank).toInt();
        const QString start = rest.mid(blank + 1);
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
        int taken = 0, transfers = 0;
        for (int i = 0; i < count; ++i) {
            CountingCallback started, answered;
            if (accept(reinterpret_cast<const wchar_t *>(start.utf16()), &started) == 99)
                ++taken;
            const wchar_t *transfer = i % 2 ? L"ZynHost:DoStateTransfer" : L"ZynHost:DoUpgrade";
            if (accept(transfer, &answered) == 99 && answered.calls == 1)
                ++transfers;
        }
        finished = true;
        first.join();
        second.join();
        journal(QStringLiteral("stress"), {{QStringLiteral("count"), count}, {QStringLiteral("taken"), taken},
                                           {QStringLiteral("transfers"), transfers},
                                           {QStringLiteral("stops"), stops.load()},
                                           {QStringLiteral("queries"), queries.load()},
                                           {QStringLiteral("badQueries"), badQueries.load()}});
    }

    QStringList m_steps;
    int m_index = 0;
    AcceptHostMessageFn m_accept;
    StopMonitoringFn m_stop;
    std::vector<std::unique_ptr<QSharedMemory>> m_segments;
};

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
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

int main(int argc, char **argv)
{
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

        ScriptRunner runner(readScript(QCoreApplication::arguments()), accept, stop);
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
