// What lagscout costs its host, measured in one run under the same
// conditions and printed as figures and ratios (nothing is asserted):
//  - how long the user-interface thread stays suspended per capture:
//    lagscout's capture against the floor (suspend, context read, resume)
//    and against DbgHelp's StackWalk64 doing the walk while suspended;
//  - the monitor thread's processor time while monitoring idles, and per
//    full property sample against the system calls that sample must make;
//  - one comparison of two 50-frame captures, one module-table refresh,
//    one attribution of 50 addresses.
//
// Usage: bench_lagscout.exe [captures=2000] [idleSeconds=60]
#include "monitor/processmetrics.h"
#include "plugin/performancemonitor.h"
#include "plugin/processperformancemonitor.h"
#include "stack/callstacksampler.h"
#include "stack/moduletable.h"
#include "stack/stackcapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

double counterFrequency()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    return frequency;
}

double nowMicroseconds()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return double(c.QuadPart) * 1e6 / counterFrequency();
}

struct Figures {
    double median = 0, p99 = 0;
};

Figures figures(std::vector<double> values)
{
    Figures f;
    if (values.empty())
        return f;
    std::sort(values.begin(), values.end());
    f.median = values[values.size() / 2];
    f.p99 = values[std::min(values.size() - 1, size_t(double(values.size()) * 0.99))];
    return f;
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

double floorCapture(HANDLE thread)
{
    CONTEXT context = {};
    context.ContextFlags = 0x1003F;
    const double t0 = nowMicroseconds();
    SuspendThread(thread);
    GetThreadContext(thread, &context);
    ResumeThread(thread);
    return nowMicroseconds() - t0;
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

void benchSuspension(int captures)
{
    victimRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD victimId = 0;
    HANDLE victim = CreateThread(nullptr, 0, victimMain, nullptr, 0, &victimId);
    Sleep(200);
    HANDLE all = OpenThread(THREAD_ALL_ACCESS, FALSE, victimId);
    HANDLE suspendOnly = OpenThread(THREAD_SUSPEND_RESUME, FALSE, victimId);
    SymInitialize(GetCurrentProcess(), nullptr, TRUE);

    KThreadStackCapture capture;
    std::vector<double> floorTimes, lagscoutTimes, walkTimes;
    size_t lagscoutFrames = 0, walkFrames = 0;
    const QByteArray only = qgetenv("BENCH_ONLY");
    for (int i = 0; i < captures; ++i) {
        if (only.isEmpty() || only == "floor")
            floorTimes.push_back(floorCapture(all));
        if (only.isEmpty() || only == "lagscout")
            lagscoutTimes.push_back(lagscoutCapture(victimId, suspendOnly, capture, &lagscoutFrames));
        if (only.isEmpty() || only == "walk")
            walkTimes.push_back(stackWalk64Capture(all, &walkFrames));
    }
    SetEvent(victimRelease);
    WaitForSingleObject(victim, INFINITE);
    CloseHandle(victim);
    CloseHandle(all);
    CloseHandle(suspendOnly);
    // No SymCleanup: under Wine it faults freeing the debug information it read; the process ends soon.

    const Figures f = figures(floorTimes), l = figures(lagscoutTimes), w = figures(walkTimes);
    std::printf("UI-thread suspension per capture (%d captures, thread blocked 21 frames deep)\n", captures);
    std::printf("  %-44s median %8.1f us   p99 %8.1f us\n", "floor: suspend + context + resume", f.median, f.p99);
    std::printf("  %-44s median %8.1f us   p99 %8.1f us   (%zu frames)\n", "lagscout capture (context + stack copy)",
                l.median, l.p99, lagscoutFrames);
    std::printf("  %-44s median %8.1f us   p99 %8.1f us   (%zu frames)\n", "StackWalk64 while suspended", w.median,
                w.p99, walkFrames);
    std::printf("  ratios: lagscout median %.2fx floor, p99 %.2fx floor p99; StackWalk64 %.1fx longer than lagscout\n\n",
                l.median / f.median, l.p99 / f.p99, w.median / l.median);
}

// --- the monitor thread's own processor time ------------------------------

double threadCpuMicroseconds(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0;
    auto value = [](const FILETIME &t) { return double((quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10.0; };
    return value(kernel) + value(user);
}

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
    KPerformanceMonitor::instance()->start(QStringLiteral("bench.exe /ashost=zyn \"zyn!/PRESPONSE_TIME\""));
    Sleep(300);
    DWORD monitorId = 0;
    for (DWORD id : ownThreads())
        if (std::find(before.begin(), before.end(), id) == before.end())
            monitorId = id;
    HANDLE monitor = OpenThread(THREAD_QUERY_INFORMATION, FALSE, monitorId);
    const double cpu0 = threadCpuMicroseconds(monitor);
    const double wall0 = nowMicroseconds();
    pumpFor(seconds * 1000);
    const double cpu = threadCpuMicroseconds(monitor) - cpu0;
    const double wall = nowMicroseconds() - wall0;
    const int forcedBefore = KPerformanceMonitor::forcedStopCount();
    const double term0 = nowMicroseconds();
    KPerformanceMonitor::instance()->term();
    const double termUs = nowMicroseconds() - term0;
    const bool forced = KPerformanceMonitor::forcedStopCount() != forcedBefore;
    CloseHandle(monitor);
    DestroyWindow(window);
    std::printf("Idle monitoring (probe on, no hang, %d s, monitor thread %lu)\n", seconds, monitorId);
    std::printf("  term(): %.1f ms (bound 1000 ms), monitor thread %s\n", termUs / 1000.0,
                forced ? "forced down" : "finished on its own");
    std::printf("  monitor thread processor time %.1f us over %.1f s: %.1f us per minute, %.5f %% of one core\n",
                cpu, wall / 1e6, cpu * 60e6 / wall, cpu * 100.0 / wall);
    if (cpu == 0)
        std::printf("  (thread times advance in clock ticks of about 10 ms under Wine: no tick in the whole run means\n"
                    "   below one tick, %.3f %% of one core, for this run)\n", 10000.0 * 100.0 / wall);
    std::printf("\n");
}

// The system calls a full sample of the eight metrics must make, without
// the usage windows' sleeps.
void sampleSystemCalls(HANDLE process)
{
    FILETIME a, b, c, d;
    LARGE_INTEGER counter;
    for (int window = 0; window < 2; ++window) {
        for (int edge = 0; edge < 2; ++edge) {
            GetProcessTimes(process, &a, &b, &c, &d);
            QueryPerformanceCounter(&counter);
        }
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
    for (int pass = 0; pass < 2; ++pass)
        for (HANDLE t : threads)
            GetThreadTimes(t, &a, &b, &c, &d);
    QueryPerformanceCounter(&counter);
    QueryPerformanceCounter(&counter);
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

void benchPropertySample()
{
    ProcessPerformanceMonitor monitor;
    monitor.parser.parse(QStringLiteral("bench.exe /CPU_TIME /CPU_CORE_USAGE /CPU_USAGE /CPU_USAGE_MAXPERTHREAD "
                                        "/MEM_PRIVATEBYTES /HANDLE_COUNT /GDI_COUNT /USER_OBJECT_COUNT"),
                         true);
    monitor.setUpProperties();
    HANDLE self = GetCurrentThread();
    HANDLE process = OpenProcess(0x410, FALSE, GetCurrentProcessId());
    const int rounds = 30;
    std::vector<double> sampleCpu, callsCpu;
    for (int i = 0; i < rounds; ++i) {
        const double c0 = threadCpuMicroseconds(self);
        monitor.sampleAll(false);
        const double c1 = threadCpuMicroseconds(self);
        for (int k = 0; k < 30; ++k)
            sampleSystemCalls(process);
        const double c2 = threadCpuMicroseconds(self);
        sampleCpu.push_back(c1 - c0);
        callsCpu.push_back((c2 - c1) / 30);
    }
    CloseHandle(process);
    double s = 0, c = 0;
    for (int i = 0; i < rounds; ++i) {
        s += sampleCpu[i];
        c += callsCpu[i];
    }
    s /= rounds;
    c /= rounds;
    std::printf("One full sample of the eight metrics (%d rounds; thread processor time has a coarse clock, so only the mean over all rounds means anything)\n",
                rounds);
    std::printf("  sampleAll %.1f us, its system calls alone %.1f us: %.2fx\n\n", s, c, c > 0 ? s / c : 0.0);
}

// --- the pure costs of the sampler ----------------------------------------

template <typename F>
double perCallMicroseconds(int iterations, F &&f)
{
    const double t0 = nowMicroseconds();
    for (int i = 0; i < iterations; ++i)
        f();
    return (nowMicroseconds() - t0) / iterations;
}

KCallStackSample capturedOf(const std::vector<uint64_t> &addresses)
{
    KCallStackSample sample;
    sample.rawFrames = addresses;
    sample.state = Captured;
    return sample;
}

void benchSampler()
{
    KModuleTable table;
    std::vector<double> refreshes;
    for (int i = 0; i < 50; ++i) {
        const double t0 = nowMicroseconds();
        table.refresh();
        refreshes.push_back(nowMicroseconds() - t0);
    }
    const Figures refresh = figures(refreshes);

    // 50 addresses spread over the loaded modules.
    std::vector<uint64_t> addresses;
    const auto &rows = table.rows();
    for (int i = 0; i < 50 && !rows.empty(); ++i) {
        const ModuleRecord &row = rows[size_t(i) % rows.size()];
        addresses.push_back(row.base + (row.last - row.base) / 2 + uint64_t(i));
    }
    const double attribution = perCallMicroseconds(20000, [&] {
        KCallStackSample sample = capturedOf(addresses);
        bool mayRefresh = false;
        table.resolve(sample, mayRefresh);
    });
    const double copyOnly = perCallMicroseconds(20000, [&] { KCallStackSample sample = capturedOf(addresses); (void)sample; });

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
    const double comparison = perCallMicroseconds(200000, [&] { same = comparer.sameStack(previous, current, 2); });

    std::printf("Sampler costs\n");
    std::printf("  module-table refresh (%zu modules): median %.1f us, p99 %.1f us\n", rows.size(), refresh.median,
                refresh.p99);
    std::printf("  attribution of 50 addresses, warm table: %.2f us (of which %.2f us copying the sample)\n",
                attribution, copyOnly);
    std::printf("  comparison of two 50-frame captures: %.3f us%s\n", comparison, same ? "" : " (differed!)");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int captures = argc > 1 ? atoi(argv[1]) : 2000;
    const int idleSeconds = argc > 2 ? atoi(argv[2]) : 60;
    std::printf("lagscout benchmark (under Wine, one run; ratios are the figures to compare)\n\n");
    benchSuspension(captures);
    benchSampler();
    std::printf("\n");
    benchPropertySample();
    benchIdleMonitor(idleSeconds);
    return 0;
}
