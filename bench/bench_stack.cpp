// How long a capture keeps the target thread stopped, printed as figures
// (never asserted), and how that grows with the depth of the live stack:
//  - the floor: suspend + context read + resume, which every capture holds;
//  - the capture as the sampler does it (context, stack limit and a copy of
//    the live stack into a reserved buffer, walked after resuming);
//  - the naive form (stack range queried and every word read through the
//    kernel while the thread is stopped).
// The three run in the same rounds in rotating order (bench/benchmethod.h);
// the ratios are per round, their median and spread over the repeats.
// Targets are blocked about 20, 200 and 2,000 frames deep.
//
//   wine bench_stack.exe [capturesPerDepth=2000] [repeats=5]
#include "benchmethod.h"

#include "stack/stackcapture.h"
#include "stack/stackcapture_win.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

HANDLE g_release;
volatile int g_sink;

extern "C" __attribute__((noinline)) void benchDepth(int depth)
{
    if (depth > 0)
        benchDepth(depth - 1);
    else
        WaitForSingleObject(g_release, INFINITE);
    g_sink = g_sink + depth; // keeps every frame on the stack
}

DWORD WINAPI target(void *depth)
{
    benchDepth(int(reinterpret_cast<intptr_t>(depth)));
    return 0;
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

struct DepthFigures {
    bench::Repeats repeats;
    size_t frames = 0, naiveFrames = 0, copied = 0, buffer = 0;
};

void measureDepth(int depth, int captures, int repeats, QueryFn query)
{
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, target, reinterpret_cast<void *>(intptr_t(depth)), 0, &id);
    Sleep(200);
    HANDLE full = OpenThread(0x1F03FF, FALSE, id);

    DepthFigures out;
    KThreadStackCapture capture;
    KCallStackSample sample;
    std::vector<uint64_t> reserved;
    reserved.reserve(64);

    bench::Rounds rounds;
    // Every timed suspension follows what the sampler's own does: opening
    // the thread and reading its stack range through the kernel. Under Wine
    // a suspension right after other server calls is faster than one after
    // a pause, so a preamble that differed would bias the ratio.
    KThreadStackCapture scratch;
    rounds.setPreamble([&] {
        KCallStackSample unused;
        scratch.prepare(id, 50, unused);
        scratch.finish(unused);
    });
    KThreadStackCapture floorPart;
    const int floorId = rounds.add("floor", [&] {
        // Untimed, the same opening and stack-range read as the sampler's.
        KCallStackSample unused;
        floorPart.prepare(id, 50, unused);
        const double t0 = bench::nowMicroseconds();
        SuspendThread(full);
        CONTEXT c;
        ZeroMemory(&c, sizeof(c));
        c.ContextFlags = 0x1003F;
        GetThreadContext(floorPart.threadHandle(), &c); // a handle as fresh as the sampler's
        ResumeThread(full);
        const double t = bench::nowMicroseconds() - t0;
        floorPart.finish(unused);
        return t;
    });
    const int samplerId = rounds.add("sampler", [&] {
        sample = KCallStackSample();
        capture.prepare(id, 50, sample);
        const double t0 = bench::nowMicroseconds();
        {
            ThreadSuspension suspension(full);
            capture.captureSuspended(suspension.held());
        }
        const double suspended = bench::nowMicroseconds() - t0;
        capture.finish(sample);
        out.frames = sample.rawFrames.size();
        out.copied = capture.copiedBytes();
        return suspended;
    });
    const int naiveId = rounds.add("naive", [&] {
        KCallStackSample naive;
        KCallStackSample unused;
        floorPart.prepare(id, 50, unused);
        floorPart.finish(unused);
        naive.rawFrames.reserve(64);
        const KernelReader reader;
        const double t0 = bench::nowMicroseconds();
        SuspendThread(full);
        ULONG info[7] = {};
        uint32_t teb[7] = {};
        query(full, 0, info, sizeof(info), nullptr);
        ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void *>(uintptr_t(info[1])), teb, sizeof(teb),
                          nullptr);
        CONTEXT c;
        ZeroMemory(&c, sizeof(c));
        c.ContextFlags = 0x1003F;
        GetThreadContext(full, &c);
        walkFramePointers(KStoppedThread::at(uint32_t(c.Ebp), reader), teb[1], teb[2], 50, naive);
        ResumeThread(full);
        const double t = bench::nowMicroseconds() - t0;
        out.naiveFrames = naive.rawFrames.size();
        return t;
    });

    for (int r = 0; r < repeats; ++r) {
        rounds.run(captures / repeats);
        const bench::Rounds::Measurement &f = rounds.at(floorId), &s = rounds.at(samplerId);
        out.repeats.add("floor", bench::median(f.values));
        out.repeats.add("floor p99", bench::percentile(f.values, 0.99));
        out.repeats.add("sampler", bench::median(s.values));
        out.repeats.add("ratio", bench::median(rounds.ratios(samplerId, floorId)));
        out.repeats.add("p99 ratio", bench::percentile(s.values, 0.99) / bench::percentile(f.values, 0.99));
        out.repeats.add("naive ratio", bench::median(rounds.ratios(naiveId, floorId)));
    }
    out.buffer = capture.bufferSize();
    SetEvent(g_release);
    WaitForSingleObject(thread, 5000);
    CloseHandle(full);
    CloseHandle(thread);
    CloseHandle(g_release);

    const bench::Repeats &x = out.repeats;
    std::printf("thread %d calls deep: %u addresses kept (at most 50), live stack copied %u bytes (buffer %u)\n",
                depth + 1, unsigned(out.frames), unsigned(out.copied), unsigned(out.buffer));
    std::printf("  floor (suspend+context+resume)  median %s us, p99 %s us\n", bench::show(x.of("floor"), "%.1f").c_str(),
                bench::show(x.of("floor p99"), "%.1f").c_str());
    std::printf("  sampler capture                 median %s us\n", bench::show(x.of("sampler"), "%.1f").c_str());
    std::printf("    x floor, per round            median %s, p99 over floor p99 %s\n",
                bench::show(x.of("ratio"), "%.3f").c_str(), bench::show(x.of("p99 ratio")).c_str());
    std::printf("  naive kernel-read walk x floor  median %s (%u addresses)\n", bench::show(x.of("naive ratio")).c_str(),
                unsigned(out.naiveFrames));
}

} // namespace

int main(int argc, char **argv)
{
    const int captures = argc > 1 ? std::max(20, atoi(argv[1])) : 2000;
    const int repeats = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    QueryFn query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    std::printf("bench_stack: suspended time per capture; %d captures per depth in %d repeats, rotating order;\n"
                "figures are medians with [lowest..highest repeat]\n",
                captures, repeats);
    bench::CpuClock().print();
    std::printf("\n");
    for (int depth : {19, 199, 1999})
        measureDepth(depth, captures, repeats, query);
    return 0;
}
