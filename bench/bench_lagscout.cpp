// What lagscout costs its host, measured in one run under the same
// conditions and printed as figures and ratios (nothing is asserted):
//  - how long the user-interface thread stays suspended per capture:
//    lagscout's capture against the floor (suspend, context read, resume)
//    and against DbgHelp's StackWalk64 doing the walk while suspended;
//  - one comparison of two 50-frame captures, one module-table refresh and
//    one attribution of 50 addresses (beside the forms that took a counted
//    reference per frame text, and that copied the texts into every
//    frame), with the benchmark's own modules and with about 300 loaded;
//  - one full property sample against its floor: the system calls it must
//    make with the three 100 ms processor-use windows it must take (and
//    against the calls alone);
//  - the pause between passes beside the QMutex + QWaitCondition form and a
//    bare Sleep, and the monitor thread's processor time while monitoring
//    idles.
// Processor time is in nanoseconds where the platform has them (the
// thread's Linux task under Wine, the cycle counter on Windows:
// linuxtasks.h). Every comparison runs in shared rounds in rotating order,
// ratios are per round, and each figure is a median with its spread over
// the repeats (bench/benchmethod.h).
//
// Usage: bench_lagscout.exe [captures=2000] [idleSeconds=60] [repeats=5]
#include "benchmethod.h"
#include "linuxtasks.h"

#include "monitor/processmetrics_win.h"
#include "plugin/performancemonitor.h"
#include "monitor/processperformancemonitor.h"
#include "stack/callstacksampler.h"
#include "stack/moduletable.h"
#include "stack/stackcapture_win.h"
#include "support/monitortestpeer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QMutex>
#include <QSettings>
#include <QWaitCondition>

#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using bench::nowMicroseconds;
using bench::show;

namespace {

const bench::CpuClock &cpuClock()
{
    static const bench::CpuClock clock;
    return clock;
}

// The main thread's processor time in nanoseconds where the platform has
// them (linuxtasks.h); made on the main thread, and used only there.
const bench::OwnThreadClock &ownClock()
{
    static const bench::OwnThreadClock clock;
    return clock;
}

// --- a victim thread blocked 21 frames deep --------------------------------

HANDLE victimRelease = nullptr;
volatile int victimSink = 0;

extern "C" __attribute__((noinline)) void victimFrame(int depth)
{
    if (depth > 0)
        victimFrame(depth - 1);
    else
        WaitForSingleObject(victimRelease, INFINITE);
    victimSink = victimSink + depth; // keeps every frame on the stack
}

DWORD WINAPI victimMain(void *)
{
    victimFrame(20);
    return 0;
}

// --- the three ways of capturing ------------------------------------------

// Untimed, it opens the thread and reads its stack range just as
// lagscout's capture does before suspending, so that the two timed parts
// follow the same server traffic.
double floorCapture(DWORD threadId, HANDLE suspendHandle, KThreadStackCapture &capture)
{
    KCallStackSample sample;
    capture.prepare(threadId, 50, sample);
    CONTEXT context = {};
    context.ContextFlags = 0x1003F;
    const double t0 = nowMicroseconds();
    SuspendThread(suspendHandle);
    GetThreadContext(capture.threadHandle(), &context); // a handle as fresh as the capture's
    ResumeThread(suspendHandle);
    const double t = nowMicroseconds() - t0;
    capture.finish(sample);
    return t;
}

double lagscoutCapture(DWORD threadId, HANDLE suspendHandle, KThreadStackCapture &capture, size_t *frames)
{
    KCallStackSample sample;
    capture.prepare(threadId, 50, sample);
    const double t0 = nowMicroseconds();
    {
        ThreadSuspension suspension(suspendHandle);
        capture.captureSuspended(suspension.held());
    }
    const double suspended = nowMicroseconds() - t0;
    capture.finish(sample);
    *frames = sample.rawFrames.size();
    return suspended;
}

double stackWalk64Capture(HANDLE thread, size_t *frames)
{
    CONTEXT context = {};
    context.ContextFlags = 0x1003F;
    const double t0 = nowMicroseconds();
    SuspendThread(thread);
    GetThreadContext(thread, &context);
    STACKFRAME64 frame = {};
    frame.AddrPC.Offset = context.Eip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Ebp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Esp;
    frame.AddrStack.Mode = AddrModeFlat;
    size_t count = 0;
    while (count < 50 && StackWalk64(IMAGE_FILE_MACHINE_I386, GetCurrentProcess(), thread, &frame, &context, nullptr,
                                     SymFunctionTableAccess64, SymGetModuleBase64, nullptr)) {
        if (frame.AddrReturn.Offset == 0)
            break;
        ++count;
    }
    ResumeThread(thread);
    *frames = count;
    return nowMicroseconds() - t0;
}

void benchSuspension(int captures, int repeats)
{
    victimRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD victimId = 0;
    HANDLE victim = CreateThread(nullptr, 0, victimMain, nullptr, 0, &victimId);
    Sleep(200);
    HANDLE all = OpenThread(THREAD_ALL_ACCESS, FALSE, victimId);
    HANDLE suspendOnly = OpenThread(THREAD_SUSPEND_RESUME, FALSE, victimId);
    SymInitialize(GetCurrentProcess(), nullptr, TRUE);

    KThreadStackCapture capture, floorPart, scratch;
    size_t lagscoutFrames = 0, walkFrames = 0;
    // StackWalk64 costs a hundred floors; it runs in every 20th round only,
    // and its ratio pairs it with lagscout's capture of those rounds.
    const int walkEvery = 20;
    bench::Rounds rounds;
    // Every timed suspension follows the same preamble as lagscout's own:
    // opening the thread and reading its stack range through the kernel.
    rounds.setPreamble([&] {
        KCallStackSample unused;
        scratch.prepare(victimId, 50, unused);
        scratch.finish(unused);
    });
    const int floorId = rounds.add("floor", [&] { return floorCapture(victimId, suspendOnly, floorPart); });
    const int oursId =
        rounds.add("lagscout", [&] { return lagscoutCapture(victimId, suspendOnly, capture, &lagscoutFrames); });
    const int walkId = rounds.add("StackWalk64", [&] { return stackWalk64Capture(all, &walkFrames); }, walkEvery);

    bench::Repeats r;
    for (int i = 0; i < repeats; ++i) {
        rounds.run(std::max(walkEvery, captures / repeats));
        const auto &f = rounds.at(floorId).values, &l = rounds.at(oursId).values;
        r.addMedianOf("floor", f);
        r.add("floor p99", bench::percentile(f, 0.99));
        r.addMedianOf("ours", l);
        r.add("ours p99", bench::percentile(l, 0.99));
        r.addMedianOf("ratio", rounds.ratios(oursId, floorId));
        r.add("p99 ratio", bench::percentile(l, 0.99) / bench::percentile(f, 0.99));
        r.addMedianOf("walk", rounds.at(walkId).values);
        r.addMedianOf("walk ratio", rounds.ratios(walkId, oursId));
    }
    SetEvent(victimRelease);
    WaitForSingleObject(victim, INFINITE);
    CloseHandle(victim);
    CloseHandle(all);
    CloseHandle(suspendOnly);
    // No SymCleanup: under Wine it faults freeing the debug information it read; the process ends soon.

    std::printf("UI-thread suspension per capture (%d captures in %d repeats, thread blocked 21 frames deep)\n",
                captures, repeats);
    std::printf("  %-40s median %s us   p99 %s us\n", "floor: suspend + context + resume",
                show(r.of("floor"), "%.1f").c_str(), show(r.of("floor p99"), "%.1f").c_str());
    std::printf("  %-40s median %s us   p99 %s us   (%zu frames)\n", "lagscout capture (context + stack copy)",
                show(r.of("ours"), "%.1f").c_str(), show(r.of("ours p99"), "%.1f").c_str(), lagscoutFrames);
    std::printf("  %-40s median %s us   (%zu frames, every %dth round)\n", "StackWalk64 while suspended",
                show(r.of("walk"), "%.0f").c_str(), walkFrames, walkEvery);
    std::printf("  lagscout x floor, per round: median %s; p99 over floor p99 %s\n", show(r.of("ratio"), "%.3f").c_str(),
                show(r.of("p99 ratio")).c_str());
    std::printf("  StackWalk64 x lagscout, per round: median %s\n\n", show(r.of("walk ratio"), "%.1f").c_str());
}

// --- the monitor thread's own processor time ------------------------------

std::vector<DWORD> ownThreads()
{
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ids.push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

void pumpFor(int ms)
{
    const ULONGLONG end = GetTickCount64() + ULONGLONG(ms);
    while (GetTickCount64() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        Sleep(10);
    }
}

void benchIdleMonitor(int seconds)
{
    // A window of our own for the probe to scan, pumped by this thread.
    HWND window = CreateWindowExW(0, L"STATIC", L"bench", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    const std::vector<DWORD> before = ownThreads();
    const unsigned linuxPid = ownClock().linuxTask().pid;
    const std::vector<unsigned> tasksBefore = linuxPid ? bench::listTasks(linuxPid) : std::vector<unsigned>();
    KPerformanceMonitor::instance()->start(QStringLiteral("bench.exe /ashost=zyn \"zyn!/PRESPONSE_TIME\""));
    Sleep(300);
    DWORD monitorId = 0;
    for (DWORD id : ownThreads())
        if (std::find(before.begin(), before.end(), id) == before.end())
            monitorId = id;
    // Under Wine: the Linux tasks the start added (the monitor thread is
    // the one that works), each read in nanoseconds.
    std::vector<std::unique_ptr<bench::TaskClock>> added;
    if (linuxPid)
        for (unsigned tid : bench::listTasks(linuxPid))
            if (std::find(tasksBefore.begin(), tasksBefore.end(), tid) == tasksBefore.end())
                added.emplace_back(new bench::TaskClock(linuxPid, tid));
    std::vector<uint64_t> ns0(added.size(), 0);
    for (size_t i = 0; i < added.size(); ++i)
        added[i]->read(ns0[i]);
    HANDLE monitor = OpenThread(THREAD_QUERY_INFORMATION, FALSE, monitorId);
    const double cpu0 = cpuClock().of(monitor);
    const double wall0 = nowMicroseconds();
    pumpFor(seconds * 1000);
    const double cpu = cpuClock().of(monitor) - cpu0;
    double taskUs = -1;
    for (size_t i = 0; i < added.size(); ++i) {
        uint64_t ns = 0;
        if (added[i]->read(ns))
            taskUs = std::max(taskUs, double(ns - ns0[i]) / 1000.0);
    }
    const double wall = nowMicroseconds() - wall0;
    const int keptBefore = KPerformanceMonitor::keptStopCount();
    const double term0 = nowMicroseconds();
    KPerformanceMonitor::instance()->term();
    const double termUs = nowMicroseconds() - term0;
    const bool kept = KPerformanceMonitor::keptStopCount() != keptBefore;
    CloseHandle(monitor);
    DestroyWindow(window);
    std::printf("Idle monitoring (probe on, no hang, %d s, monitor thread %lu)\n", seconds, monitorId);
    std::printf("  term(): %.1f ms (bound 1000 ms), monitor thread %s\n", termUs / 1000.0,
                kept ? "still running at the bound (kept)" : "finished on its own");
    if (taskUs >= 0)
        std::printf("  monitor thread by its Linux task (ns): %.1f us over %.1f s: %.1f us per minute, %.4f %% of one "
                    "core (%zu task%s added by the start, the busiest taken)\n",
                    taskUs, wall / 1e6, taskUs * 60e6 / wall, taskUs * 100.0 / wall, added.size(),
                    added.size() == 1 ? "" : "s");
    std::printf("  monitor thread by %s: %.1f us over %.1f s: %.1f us per minute, %.5f %% of one core\n",
                cpuClock().name, cpu, wall / 1e6, cpu * 60e6 / wall, cpu * 100.0 / wall);
    if (cpu == 0)
        std::printf("  (no step of a %.0f us clock in the whole run: below %.4f %% of one core for this run)\n",
                    cpuClock().resolution, cpuClock().resolution * 100.0 / wall);
    std::printf("\n");
}

// The pause between passes as the monitor takes it, beside the form it
// replaced (QMutex + QWaitCondition with a deadline) and a bare Sleep of the
// same length: processor time per pause of the pausing thread, in the same
// rounds. Each pause is a timed wait that runs out, as the idle monitor's
// does every second; 20 ms pauses give many wakes in little time.
struct QtPause {
    QMutex mutex;
    QWaitCondition wake;
    std::atomic<bool> running{true};
    void pause(int ms)
    {
        QDeadlineTimer deadline(ms);
        QMutexLocker lock(&mutex);
        while (running.load() && !deadline.hasExpired())
            wake.wait(&mutex, deadline);
    }
};

void benchPause(int repeats)
{
    const bench::OwnThreadClock &clock = ownClock();
    ProcessPerformanceMonitor monitor; // never started: its pause runs on this thread
    monitor.arm();
    QtPause qtPause;
    const int pauses = 10, ms = 20;
    auto timed = [&clock](const std::function<void()> &unit) {
        const double c0 = clock.now();
        for (int i = 0; i < pauses; ++i)
            unit();
        return (clock.now() - c0) / pauses;
    };
    bench::Rounds rounds;
    const int oursId = rounds.add("pause", [&] { return timed([&] { monitor.pauseBetweenPasses(ms); }); }, 1,
                                  [&] { monitor.pauseBetweenPasses(ms); });
    const int qtId = rounds.add("Qt pause", [&] { return timed([&] { qtPause.pause(ms); }); }, 1,
                                [&] { qtPause.pause(ms); });
    const int sleepId = rounds.add("Sleep", [&] { return timed([] { Sleep(ms); }); }, 1, [] { Sleep(ms); });
    bench::Repeats r;
    for (int i = 0; i < repeats; ++i) {
        rounds.run(int(bench::kFewestRounds) * 2);
        r.addMedianOf("ours", rounds.at(oursId).values);
        r.addMedianOf("qt", rounds.at(qtId).values);
        r.addMedianOf("sleep", rounds.at(sleepId).values);
        r.addMedianOf("ours x qt", rounds.ratios(oursId, qtId));
        r.addMedianOf("ours x sleep", rounds.ratios(oursId, sleepId));
    }
    std::printf("The pause between passes, processor time per %d ms pause that runs out (by %s; %d repeats of %zu "
                "rounds, %d pauses per timed run)\n",
                ms, clock.name.c_str(), repeats, bench::kFewestRounds * 2, pauses);
    std::printf("  the monitor's pause (slim lock + condition variable) %s us; QMutex + QWaitCondition %s us; "
                "bare Sleep %s us\n",
                show(r.of("ours"), "%.1f").c_str(), show(r.of("qt"), "%.1f").c_str(),
                show(r.of("sleep"), "%.1f").c_str());
    std::printf("  the monitor's pause x QMutex + QWaitCondition, per round: median %s; x bare Sleep: median %s\n\n",
                show(r.of("ours x qt"), "%.3f").c_str(), show(r.of("ours x sleep"), "%.3f").c_str());
}

// The system calls a full sample of the eight metrics must make, in the
// order the sample makes them; with windows, also the three 100 ms
// processor-use windows it must take (metrics 2 and 3 one each, the
// per-thread usage one), as the same Sleep between the same readings.
void sampleSystemCalls(HANDLE process, bool withWindows)
{
    FILETIME a, b, c, d;
    LARGE_INTEGER counter;
    for (int window = 0; window < 2; ++window) {
        GetProcessTimes(process, &a, &b, &c, &d);
        QueryPerformanceCounter(&counter);
        if (withWindows)
            Sleep(100);
        QueryPerformanceCounter(&counter);
        GetProcessTimes(process, &a, &b, &c, &d);
    }
    GetProcessTimes(process, &a, &b, &c, &d);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    std::vector<HANDLE> threads;
    threads.reserve(40);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            threads.push_back(OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID));
    CloseHandle(snapshot);
    for (HANDLE t : threads)
        GetThreadTimes(t, &a, &b, &c, &d);
    QueryPerformanceCounter(&counter);
    if (withWindows)
        Sleep(100);
    QueryPerformanceCounter(&counter);
    for (HANDLE t : threads)
        GetThreadTimes(t, &a, &b, &c, &d);
    for (HANDLE t : threads)
        CloseHandle(t);
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(process, &counters, sizeof(counters));
    DWORD handles = 0;
    GetProcessHandleCount(process, &handles);
    GetGuiResources(process, GR_GDIOBJECTS);
    GetGuiResources(process, GR_USEROBJECTS);
}

// The sample against its floor: the same system calls with the windows it
// must take, and (the figure printed before) the calls alone. Processor
// time in nanoseconds where the platform has them; a 10 ms clock makes each
// timed run a batch of samples instead.
void benchPropertySample(int repeats)
{
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.parser.parse(QStringLiteral("bench.exe /CPU_TIME /CPU_CORE_USAGE /CPU_USAGE /CPU_USAGE_MAXPERTHREAD "
                                    "/MEM_PRIVATEBYTES /HANDLE_COUNT /GDI_COUNT /USER_OBJECT_COUNT"),
                     true);
    KMonitorTestPeer(monitor).setRun(run);
    monitor.setUpProperties();
    HANDLE process = OpenProcess(0x410, FALSE, GetCurrentProcessId());
    const bench::OwnThreadClock &clock = ownClock();
    const int batch = clock.resolution > 1000 ? 20 : 1;
    auto timed = [&clock, batch](const std::function<void()> &unit) {
        const double c0 = clock.now();
        for (int i = 0; i < batch; ++i)
            unit();
        return (clock.now() - c0) / batch;
    };
    bench::Rounds rounds;
    const int sampleId = rounds.add("sampleAll", [&] { return timed([&] { monitor.sampleAll(false); }); }, 1,
                                    [&] { monitor.sampleAll(false); });
    const int floorId = rounds.add("calls and windows", [&] { return timed([&] { sampleSystemCalls(process, true); }); },
                                   1, [&] { sampleSystemCalls(process, true); });
    const int callsId = rounds.add("calls alone", [&] { return timed([&] { sampleSystemCalls(process, false); }); }, 1,
                                   [&] { sampleSystemCalls(process, false); });
    bench::Repeats r;
    const int perRepeat = 2 * int(bench::kFewestRounds);
    for (int i = 0; i < repeats; ++i) {
        rounds.run(perRepeat);
        r.addMedianOf("sample", rounds.at(sampleId).values);
        r.addMedianOf("floor", rounds.at(floorId).values);
        r.addMedianOf("calls", rounds.at(callsId).values);
        r.addMedianOf("floor ratio", rounds.ratios(sampleId, floorId));
        r.addMedianOf("ratio", rounds.ratios(sampleId, callsId));
    }
    CloseHandle(process);
    std::printf("One full sample of the eight metrics (processor time by %s; %d repeats of %d rounds, "
                "%d sample%s per timed run)\n",
                clock.name.c_str(), repeats, perRepeat, batch, batch == 1 ? "" : "s");
    std::printf("  sampleAll %s us; its system calls with the three 100 ms windows %s us; the calls alone %s us\n",
                show(r.of("sample"), "%.1f").c_str(), show(r.of("floor"), "%.1f").c_str(),
                show(r.of("calls"), "%.1f").c_str());
    std::printf("  sampleAll x its floor (calls and windows), per round: median %s\n",
                show(r.of("floor ratio"), "%.3f").c_str());
    std::printf("  sampleAll x the calls alone (the windows left out), per round: median %s\n\n",
                show(r.of("ratio"), "%.3f").c_str());
}

// --- the pure costs of the sampler ----------------------------------------

KCallStackSample capturedOf(const std::vector<uint64_t> &addresses)
{
    KCallStackSample sample;
    sample.rawFrames = addresses;
    sample.state = Captured;
    return sample;
}

// How attribution worked before frames shared their module's texts: each
// frame took its own copy of the module's name and full path, and the path
// was judged against the Windows directory for every frame. Kept here to
// be measured beside the current form.
struct CopiedFrame {
    std::string moduleName;
    uint64_t offset = 0, moduleBase = 0, moduleEnd = 0;
    std::string modulePath;
};

struct CopiedSample {
    std::vector<CopiedFrame> frames;
    std::string chainId, chainModule;
    std::vector<uint64_t> rawFrames;
};

bool resolveCopying(const KModuleTable &table, CopiedSample &sample)
{
    sample.frames.clear();
    sample.frames.reserve(sample.rawFrames.size());
    for (uint64_t address : sample.rawFrames) {
        const ModuleRecord *row = table.find(address);
        if (!row)
            return false;
        CopiedFrame frame;
        frame.moduleName = row->name.str();
        frame.offset = uint32_t(address - row->base);
        frame.moduleBase = row->base;
        frame.moduleEnd = row->last + 1;
        frame.modulePath = row->path.str();
        if (sample.chainModule.empty() && !isSystemModulePath(frame.modulePath)) {
            sample.chainModule = frame.moduleName;
            sample.chainId = frame.moduleName + "[0x" + hexDigits(frame.offset, 16, true) + "]";
        }
        sample.frames.push_back(std::move(frame));
    }
    return true;
}

// How attribution worked before frames viewed their row's texts: each frame
// took a counted reference to its module's name and path (two atomic
// counts per frame, and the frame zero-filled, then moved into place).
// Kept here to be measured beside the current form.
struct CountedFrame {
    std::shared_ptr<const std::string> moduleName;
    uint64_t offset = 0, moduleBase = 0, moduleEnd = 0;
    std::shared_ptr<const std::string> modulePath;
};

struct CountedSample {
    std::vector<CountedFrame> frames;
    std::string chainId;
    std::shared_ptr<const std::string> chainModule;
    std::vector<uint64_t> rawFrames;
};

// The rows' texts as counted references, once per table.
struct CountedTexts {
    std::vector<std::shared_ptr<const std::string>> names, paths;
    explicit CountedTexts(const KModuleTable &table)
    {
        for (const ModuleRecord &row : table.rows()) {
            names.push_back(std::make_shared<const std::string>(row.name.str()));
            paths.push_back(std::make_shared<const std::string>(row.path.str()));
        }
    }
};

bool resolveCounted(const KModuleTable &table, const CountedTexts &texts, CountedSample &sample)
{
    sample.frames.clear();
    sample.frames.reserve(sample.rawFrames.size());
    const ModuleRecord *first = table.rows().data();
    for (uint64_t address : sample.rawFrames) {
        const ModuleRecord *row = table.find(address);
        if (!row)
            return false;
        const size_t at = size_t(row - first);
        CountedFrame frame;
        frame.moduleName = texts.names[at];
        frame.offset = uint32_t(address - row->base);
        frame.moduleBase = row->base;
        frame.moduleEnd = row->last + 1;
        frame.modulePath = texts.paths[at];
        if (!sample.chainModule && !row->system) {
            sample.chainModule = frame.moduleName;
            sample.chainId = *frame.moduleName + "[0x" + hexDigits(frame.offset, 16, true) + "]";
        }
        sample.frames.push_back(std::move(frame));
    }
    return true;
}

// Loads copies of the benchmark's tiny module until the process holds about
// `wanted` modules; returns how many it loaded.
int loadTinyModules(int wanted, int present)
{
    const QString source = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_tinymodule.dll");
    const QString dir = QDir::temp().filePath(QStringLiteral("lagscout-bench-modules"));
    QDir().mkpath(dir);
    int loaded = 0;
    for (int i = 0; present + loaded < wanted; ++i) {
        const QString copy = QDir(dir).filePath(QStringLiteral("tiny%1.dll").arg(i, 3, 10, QLatin1Char('0')));
        if (!QFile::exists(copy) && !QFile::copy(source, copy))
            break;
        if (!LoadLibraryW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(copy).utf16())))
            break;
        ++loaded;
    }
    return loaded;
}

void benchModuleTable(const char *label, int repeats)
{
    KModuleTable table;
    table.refresh();
    const size_t modules = table.rows().size();

    // 50 addresses spread over the whole table, each inside its module.
    std::vector<uint64_t> addresses;
    const auto &rows = table.rows();
    for (size_t i = 0; i < 50 && !rows.empty(); ++i) {
        const ModuleRecord &row = rows[(i * rows.size() / 50) % rows.size()];
        addresses.push_back(row.base + (row.last - row.base) / 2 + i);
    }
    const int calls = 2000; // per timed run: the counter's step is far below one run
    bench::Rounds attribution;
    const int sharedId = attribution.add("shared", [&] {
        const double t0 = nowMicroseconds();
        for (int i = 0; i < calls; ++i) {
            KCallStackSample sample = capturedOf(addresses);
            bool mayRefresh = false;
            table.resolve(sample, mayRefresh);
        }
        return (nowMicroseconds() - t0) / calls;
    });
    const CountedTexts counted(table);
    const int countedId = attribution.add("counted", [&] {
        const double t0 = nowMicroseconds();
        for (int i = 0; i < calls; ++i) {
            CountedSample sample;
            sample.rawFrames = addresses;
            resolveCounted(table, counted, sample);
        }
        return (nowMicroseconds() - t0) / calls;
    });
    const int copyingId = attribution.add("copying", [&] {
        const double t0 = nowMicroseconds();
        for (int i = 0; i < calls; ++i) {
            CopiedSample sample;
            sample.rawFrames = addresses;
            resolveCopying(table, sample);
        }
        return (nowMicroseconds() - t0) / calls;
    });
    const int copyId = attribution.add("sample copy", [&] {
        const double t0 = nowMicroseconds();
        for (int i = 0; i < calls; ++i) {
            KCallStackSample sample = capturedOf(addresses);
            (void)sample;
        }
        return (nowMicroseconds() - t0) / calls;
    });

    bench::Rounds refresh;
    const int refreshId = refresh.add("refresh", [&] {
        KModuleTable fresh;
        const double t0 = nowMicroseconds();
        fresh.refresh();
        return nowMicroseconds() - t0;
    });

    bench::Repeats r;
    for (int i = 0; i < repeats; ++i) {
        attribution.run(30);
        refresh.run(10);
        r.addMedianOf("shared", attribution.differences(sharedId, copyId));
        r.addMedianOf("copying", attribution.differences(copyingId, copyId));
        r.addMedianOf("counted", attribution.differences(countedId, copyId));
        // Net of the sample's copy on both sides, per round.
        const std::vector<double> countedNet = attribution.differences(countedId, copyId),
                                  sharedNet = attribution.differences(sharedId, copyId);
        std::vector<double> netRatios;
        for (size_t k = 0; k < countedNet.size() && k < sharedNet.size(); ++k)
            if (sharedNet[k] > 0)
                netRatios.push_back(countedNet[k] / sharedNet[k]);
        r.addMedianOf("counted ratio", netRatios);
        r.addMedianOf("copy", attribution.at(copyId).values);
        r.addMedianOf("ratio", attribution.ratios(copyingId, sharedId));
        r.addMedianOf("refresh", refresh.at(refreshId).values);
    }
    std::printf("  %s: %zu modules\n", label, modules);
    std::printf("    module-table refresh (snapshot and sort)           %s us\n", show(r.of("refresh"), "%.0f").c_str());
    std::printf("    attribution of 50 addresses, warm table            %s us (after %s us copying the sample)\n",
                show(r.of("shared")).c_str(), show(r.of("copy")).c_str());
    std::printf("    the same with a counted reference per frame text    %s us; that form x this one, per round %s\n",
                show(r.of("counted")).c_str(), show(r.of("counted ratio")).c_str());
    std::printf("    the same with texts copied into every frame         %s us; that form x this one, per round %s\n",
                show(r.of("copying")).c_str(), show(r.of("ratio")).c_str());
}

void benchSampler(int repeats)
{
    std::printf("Sampler costs (%d repeats)\n", repeats);
    benchModuleTable("the benchmark's own modules", repeats);
    KModuleTable table;
    table.refresh();
    const int loaded = loadTinyModules(300, int(table.rows().size()));
    char label[80];
    std::snprintf(label, sizeof(label), "with %d small modules loaded besides", loaded);
    benchModuleTable(label, repeats);

    // Two 50-frame captures of the same stack, filtered to our own modules.
    KCallStackSample previous, current;
    for (int i = 0; i < 50; ++i) {
        StackFrame frame;
        frame.moduleName = "zyn.exe";
        frame.offset = 0x1000 + uint64_t(i) * 0x40;
        previous.frames.push_back(frame);
        current.frames.push_back(frame);
    }
    previous.state = current.state = Filtered;
    KCallStackComparer comparer;
    volatile bool same = false;
    bench::Rounds rounds;
    const int calls = 20000;
    const int compareId = rounds.add("compare", [&] {
        const double t0 = nowMicroseconds();
        for (int i = 0; i < calls; ++i)
            same = comparer.sameStack(previous, current, 2);
        return (nowMicroseconds() - t0) / calls;
    });
    bench::Repeats r;
    for (int i = 0; i < repeats; ++i) {
        rounds.run(10);
        r.addMedianOf("compare", rounds.at(compareId).values);
    }
    std::printf("  comparison of two 50-frame captures: %s us%s\n", show(r.of("compare"), "%.3f").c_str(),
                same ? "" : " (differed!)");
}

// The monitor-thread check runs at the entry of every step of a pass: its
// cost on the bound thread (a never-started thread object is bound to the
// thread that made it), against the thread-id read it is made of.
void benchThreadCheck(int repeats)
{
    ProcessPerformanceMonitor monitor;
    const int calls = 100000;
    volatile DWORD sink = 0;
    bench::Rounds rounds;
    const int checkId = rounds.add("check", [&] {
        const double t0 = nowMicroseconds();
        for (int i = 0; i < calls; ++i)
            monitor.checkOnMonitorThread();
        return (nowMicroseconds() - t0) * 1000 / calls;
    });
    const int idId = rounds.add("thread id", [&] {
        const double t0 = nowMicroseconds();
        for (int i = 0; i < calls; ++i)
            sink = GetCurrentThreadId();
        return (nowMicroseconds() - t0) * 1000 / calls;
    });
    bench::Repeats r;
    for (int i = 0; i < repeats; ++i) {
        rounds.run(10);
        r.addMedianOf("check", rounds.at(checkId).values);
        r.addMedianOf("thread id", rounds.at(idId).values);
        r.addMedianOf("ratio", rounds.ratios(checkId, idId));
    }
    (void)sink;
    std::printf("The monitor-thread check on its bound thread (%d repeats of 10 rounds, %d calls a run)\n", repeats,
                calls);
    std::printf("  checkOnMonitorThread %s ns per call; GetCurrentThreadId alone %s ns; check x thread id, per "
                "round %s\n\n",
                show(r.of("check"), "%.2f").c_str(), show(r.of("thread id"), "%.2f").c_str(),
                show(r.of("ratio"), "%.2f").c_str());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int captures = argc > 1 ? atoi(argv[1]) : 2000;
    const int idleSeconds = argc > 2 ? atoi(argv[2]) : 60;
    const int repeats = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
    std::printf("lagscout benchmark (under Wine; ratios are the figures to compare; medians with "
                "[lowest..highest repeat])\n");
    cpuClock().print();
    std::printf("main thread's processor time in nanoseconds by %s\n\n", ownClock().name.c_str());
    benchSuspension(captures, repeats);
    benchSampler(repeats);
    std::printf("\n");
    benchPropertySample(std::max(int(bench::kFewestRepeats), std::min(repeats, 3)));
    benchPause(std::max(int(bench::kFewestRepeats), std::min(repeats, 3)));
    benchThreadCheck(std::max(int(bench::kFewestRepeats), std::min(repeats, 3)));
    benchIdleMonitor(idleSeconds);
    return 0;
}
