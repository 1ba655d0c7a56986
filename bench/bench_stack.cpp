// How long a capture keeps the target thread stopped, printed as figures
// (never asserted): the floor (suspend + context read + resume), the
// capture as the sampler does it (context, stack limit and a copy of the
// live stack into a reserved buffer, walked after resuming), and the naive
// form (stack range queried and every word read through the kernel while
// the thread is stopped). The target is blocked 21 frames deep.
//
//   wine bench_stack.exe [captures]
#include "stack/framewalk.h"
#include "stack/stackcapture.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

HANDLE g_release;
volatile int g_sink;

extern "C" __declspec(noinline) void benchDepth(int depth)
{
    if (depth > 0)
        benchDepth(depth - 1);
    else
        WaitForSingleObject(g_release, INFINITE);
    g_sink = g_sink + depth;
}

DWORD WINAPI target(void *)
{
    benchDepth(20);
    return 0;
}

double ticksToMicro(LONGLONG ticks)
{
    static LARGE_INTEGER freq = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    return double(ticks) * 1e6 / double(freq.QuadPart);
}

struct Figures {
    double median, p99;
};

Figures figures(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

typedef LONG(NTAPI *QueryFn)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// The naive capture's reader: every word through ReadProcessMemory.
class KernelReader : public StackWordReader
{
public:
    bool readWord(uint32_t address, uint32_t &word) const override
    {
        SIZE_T done = 0;
        return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void *>(uintptr_t(address)), &word,
                                 sizeof(word), &done) && done == sizeof(word);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(10, atoi(argv[1])) : 2000;
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, target, nullptr, 0, &id);
    Sleep(200);
    HANDLE full = OpenThread(0x1F03FF, FALSE, id);
    QueryFn query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));

    std::vector<double> floorTimes, ours, naive;
    std::vector<uint64_t> frames;
    frames.reserve(64);
    size_t ourFrames = 0, naiveFrames = 0;
    KThreadStackCapture capture;
    for (int i = 0; i < rounds; ++i) {
        LARGE_INTEGER a, b;

        QueryPerformanceCounter(&a);
        SuspendThread(full);
        CONTEXT c;
        ZeroMemory(&c, sizeof(c));
        c.ContextFlags = 0x1003F;
        GetThreadContext(full, &c);
        ResumeThread(full);
        QueryPerformanceCounter(&b);
        floorTimes.push_back(ticksToMicro(b.QuadPart - a.QuadPart));

        KCallStackSample sample;
        capture.prepare(id, 50, sample);
        QueryPerformanceCounter(&a);
        {
            ThreadSuspension suspension(full);
            capture.captureSuspended(suspension.held());
        }
        QueryPerformanceCounter(&b);
        capture.finish(sample);
        ours.push_back(ticksToMicro(b.QuadPart - a.QuadPart));
        ourFrames = sample.rawFrames.size();

        frames.clear();
        QueryPerformanceCounter(&a);
        SuspendThread(full);
        ULONG info[7] = {};
        uint32_t teb[7] = {};
        query(full, 0, info, sizeof(info), nullptr);
        ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void *>(uintptr_t(info[1])), teb, sizeof(teb), nullptr);
        ZeroMemory(&c, sizeof(c));
        c.ContextFlags = 0x1003F;
        GetThreadContext(full, &c);
        walkFrameChain(uint32_t(c.Ebp), teb[1], teb[2], 50, KernelReader(), frames);
        ResumeThread(full);
        QueryPerformanceCounter(&b);
        naive.push_back(ticksToMicro(b.QuadPart - a.QuadPart));
        naiveFrames = frames.size();
    }
    SetEvent(g_release);
    WaitForSingleObject(thread, 5000);

    const Figures f = figures(floorTimes), o = figures(ours), n = figures(naive);
    std::printf("captures: %d, frames found: sampler %u, naive %u, copy buffer %u bytes\n", rounds,
                unsigned(ourFrames), unsigned(naiveFrames), unsigned(capture.bufferSize()));
    std::printf("floor (suspend+context+resume): median %.1f us, p99 %.1f us\n", f.median, f.p99);
    std::printf("sampler capture:                median %.1f us (%.2fx), p99 %.1f us (%.2fx of floor p99)\n", o.median,
                o.median / f.median, o.p99, o.p99 / f.p99);
    std::printf("naive kernel-read walk:         median %.1f us (%.2fx), p99 %.1f us (%.2fx)\n", n.median,
                n.median / f.median, n.p99, n.p99 / f.p99);
    return 0;
}
