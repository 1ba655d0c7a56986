// What the event-loop stamp costs the user-interface thread, in one run and
// printed as figures and ratios (nothing is asserted):
//  - per message of Qt's loop: Win32 messages posted to a window whose
//    procedure returns at once, taken and dispatched by processEvents(),
//    bare, with the stamp's native event filter and awake() slot (the way
//    a thread with a Qt dispatcher stamps) and with its message hook (the
//    fallback);
//  - per message of a plain Win32 loop (PeekMessageW with PM_REMOVE and
//    DispatchMessageW), bare and with the hook, the only way such a loop
//    is stamped;
//  - per wake of Qt's event loop: a posted event and processEvents(), whose
//    wake is one message to Qt's own window, bare, with the filter and with
//    the hook;
//  - the procedure's own work on the path the library controls (the tick
//    read and the stamp's stores), in a tight loop, and the tick read and
//    CallNextHookEx alone, so the share of each is seen;
//  - Qt's own calls on the filter path in a tight loop: the dispatcher's
//    pass over its filters for one message and its awake() signal, with
//    and without the stamp's filter and slot.
// All in shared rounds in rotating order, ratios per round, medians with
// their spread over the repeats (bench/benchmethod.h). Elapsed time by the
// performance counter: the loops run on this thread only.
//
// The hook is set on this thread (which runs Qt's dispatcher) by asking the
// start not to take the filter.
//
// Usage: bench_eventloop.exe [messages=2000] [repeats=5]
//        bench_eventloop.exe ticks [count=100000]  (the tick reads alone)
//        bench_eventloop.exe pump <count> <hook 0|1>  (one loop, for a count
//        of the wineserver's requests beside a run without the hook)
#include "benchmethod.h"

#include "monitor/eventloopstamp.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <windows.h>

#include <cstdio>
#include <cstdlib>

using bench::nowMicroseconds;
using bench::show;

namespace {

LRESULT CALLBACK returnAtOnce(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP)
        return 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND benchWindow()
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = returnAtOnce;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"LagscoutBenchEventLoop";
    RegisterClassW(&windowClass);
    return CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           windowClass.hInstance, nullptr);
}

// Microseconds per message of taking and dispatching `count` queued messages.
double dispatchLoop(HWND window, int count)
{
    for (int i = 0; i < count; ++i)
        PostMessageW(window, WM_APP, 0, 0);
    MSG message;
    int taken = 0;
    const double t0 = nowMicroseconds();
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
        ++taken;
    }
    const double t1 = nowMicroseconds();
    return taken > 0 ? (t1 - t0) / taken : 0;
}

// Microseconds per message of Qt's loop taking and dispatching `count`
// queued messages.
double qtLoopMessages(HWND window, int count)
{
    for (int i = 0; i < count; ++i)
        PostMessageW(window, WM_APP, 0, 0);
    const double t0 = nowMicroseconds();
    QCoreApplication::processEvents();
    return (nowMicroseconds() - t0) / count;
}

class Sink : public QObject
{
public:
    int events = 0;
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User) {
            ++events;
            return true;
        }
        return QObject::event(e);
    }
};

// Microseconds per wake of Qt's loop: one posted event, then the loop runs
// until it is delivered.
double qtWakes(Sink &sink, int count)
{
    const double t0 = nowMicroseconds();
    for (int i = 0; i < count; ++i) {
        QCoreApplication::postEvent(&sink, new QEvent(QEvent::User));
        QCoreApplication::processEvents();
    }
    return (nowMicroseconds() - t0) / count;
}

volatile uint32_t tickSink = 0;

double perCall(int count, const std::function<void()> &unit)
{
    const double t0 = nowMicroseconds();
    for (int i = 0; i < count; ++i)
        unit();
    return (nowMicroseconds() - t0) * 1000.0 / count; // ns
}

void withHook(bool on)
{
    if (on)
        startEventLoopStampWith(GetCurrentThreadId(), true, false);
    else
        stopEventLoopStamp();
}

// One timed run with the filter or the hook set around it; the stamps it
// left, in `stamps`.
double stamped(bool filter, const std::function<double()> &run, uint32_t *stamps = nullptr)
{
    startEventLoopStampWith(GetCurrentThreadId(), true, filter);
    const uint32_t before = processEventLoopStamp().messages();
    const double us = run();
    if (stamps)
        *stamps = processEventLoopStamp().messages() - before;
    stopEventLoopStamp();
    return us;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "ticks") {
        const int count = argc > 2 ? atoi(argv[2]) : 100000;
        std::fprintf(stderr, "marker: tick reads begin\n");
        std::fflush(stderr);
        for (int i = 0; i < count; ++i)
            tickSink = tickSink + GetTickCount();
        std::fprintf(stderr, "marker: tick reads end (%d)\n", count);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "pump") {
        // pump <count> <hook 0|1>: one loop of count messages, for a count of
        // the server's requests (wineserver -d) beside a run without the hook.
        const int count = argc > 2 ? atoi(argv[2]) : 1000;
        const bool hooked = argc > 3 && atoi(argv[3]) != 0;
        const HWND window = benchWindow();
        withHook(hooked);
        std::printf("%.2f us per message (%s)\n", dispatchLoop(window, count), hooked ? "hooked" : "bare");
        withHook(false);
        return 0;
    }
    const int messages = argc > 1 ? std::max(100, atoi(argv[1])) : 2000;
    const int repeats = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const HWND window = benchWindow();
    Sink sink;
    std::printf("event-loop stamp benchmark (medians with [lowest..highest repeat]; %d messages per timed run)\n",
                messages);
    bench::CpuClock().print();

    bench::Rounds rounds;
    const int bareMessage = rounds.add("bare message", [&] { return dispatchLoop(window, messages); });
    const int hookedMessage = rounds.add("hooked message", [&] {
        withHook(true);
        const double us = dispatchLoop(window, messages);
        withHook(false);
        return us;
    });
    const auto qtLoop = [&] { return qtLoopMessages(window, messages); };
    const int bareQt = rounds.add("bare Qt message", qtLoop);
    // What each stamped run left, so a run that stamped nothing shows.
    uint32_t filterStamps = 0, hookStamps = 0, filterWakeStamps = 0, hookWakeStamps = 0;
    const int filteredQt = rounds.add("filtered Qt message", [&] { return stamped(true, qtLoop, &filterStamps); });
    const int hookedQt = rounds.add("hooked Qt message", [&] { return stamped(false, qtLoop, &hookStamps); });
    const auto wakes = [&] { return qtWakes(sink, messages / 4); };
    const int bareWake = rounds.add("bare wake", wakes);
    const int filteredWake = rounds.add("filtered wake", [&] { return stamped(true, wakes, &filterWakeStamps); });
    const int hookedWake = rounds.add("hooked wake", [&] { return stamped(false, wakes, &hookWakeStamps); });
    KEventLoopStamp local;
    const int calls = messages * 500;
    const int procedure = rounds.add("procedure", [&] { return perCall(calls, [&] { local.touch(GetTickCount()); }) / 1000; });
    const int tick = rounds.add("tick", [&] { return perCall(calls, [] { tickSink = tickSink + GetTickCount(); }) / 1000; });
    const int next = rounds.add("next hook", [&] {
        return perCall(messages, [] { CallNextHookEx(nullptr, HC_ACTION, PM_REMOVE, 0); }) / 1000;
    });
    // Qt's own calls on the filter path, as the dispatcher makes them, in a
    // tight loop: its pass over the filters for one message, and its awake()
    // signal, each without and with the stamp set.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    MSG sample = {};
    sample.message = WM_APP;
    const QByteArray generic = QByteArrayLiteral("windows_generic_MSG");
    const auto filterPass = [&] { return perCall(calls, [&] { dispatcher->filterNativeEvent(generic, &sample, nullptr); }) / 1000; };
    const auto awakeSignal = [&] { return perCall(calls, [&] { emit dispatcher->awake(); }) / 1000; };
    const int bareFilterPass = rounds.add("filter pass, none", filterPass);
    const int stampFilterPass = rounds.add("filter pass, stamp", [&] { return stamped(true, filterPass); });
    const int bareAwake = rounds.add("awake, none", awakeSignal);
    const int stampAwake = rounds.add("awake, stamp", [&] { return stamped(true, awakeSignal); });
    bench::Repeats r;
    for (int i = 0; i < repeats; ++i) {
        std::fprintf(stderr, "repeat %d of %d\n", i + 1, repeats);
        rounds.run(int(bench::kFewestRounds) * 2);
        r.addMedianOf("bare", rounds.at(bareMessage).values);
        r.addMedianOf("hooked", rounds.at(hookedMessage).values);
        r.addMedianOf("message ratio", rounds.ratios(hookedMessage, bareMessage));
        r.addMedianOf("message extra", rounds.differences(hookedMessage, bareMessage));
        r.addMedianOf("bare Qt", rounds.at(bareQt).values);
        r.addMedianOf("filtered Qt", rounds.at(filteredQt).values);
        r.addMedianOf("hooked Qt", rounds.at(hookedQt).values);
        r.addMedianOf("filtered Qt ratio", rounds.ratios(filteredQt, bareQt));
        r.addMedianOf("filtered Qt extra", rounds.differences(filteredQt, bareQt));
        r.addMedianOf("hooked Qt ratio", rounds.ratios(hookedQt, bareQt));
        r.addMedianOf("bare wake", rounds.at(bareWake).values);
        r.addMedianOf("filtered wake", rounds.at(filteredWake).values);
        r.addMedianOf("hooked wake", rounds.at(hookedWake).values);
        r.addMedianOf("filtered wake ratio", rounds.ratios(filteredWake, bareWake));
        r.addMedianOf("wake ratio", rounds.ratios(hookedWake, bareWake));
        r.addMedianOf("procedure", rounds.at(procedure).values);
        r.addMedianOf("procedure share", rounds.ratios(procedure, bareMessage));
        r.addMedianOf("tick", rounds.at(tick).values);
        r.addMedianOf("filter pass extra", rounds.differences(stampFilterPass, bareFilterPass));
        r.addMedianOf("filter pass", rounds.at(bareFilterPass).values);
        r.addMedianOf("awake extra", rounds.differences(stampAwake, bareAwake));
        r.addMedianOf("awake", rounds.at(bareAwake).values);
        r.addMedianOf("filter pass share", rounds.ratios(stampFilterPass, bareQt));
        r.addMedianOf("next", rounds.at(next).values);
    }
    std::printf("per message of Qt's loop (posted Win32 messages, processEvents takes and dispatches; us)\n");
    std::printf("  bare %s; with the filter %s; with the hook %s\n", show(r.of("bare Qt"), "%.3f").c_str(),
                show(r.of("filtered Qt"), "%.3f").c_str(), show(r.of("hooked Qt"), "%.3f").c_str());
    std::printf("  with the filter x bare, per round: median %s; extra %s us\n",
                show(r.of("filtered Qt ratio"), "%.4f").c_str(), show(r.of("filtered Qt extra"), "%.4f").c_str());
    std::printf("  with the hook x bare, per round: median %s\n", show(r.of("hooked Qt ratio"), "%.3f").c_str());
    std::printf("per wake of Qt's event loop (a posted event and processEvents; us)\n");
    std::printf("  bare %s; with the filter %s; with the hook %s\n", show(r.of("bare wake"), "%.2f").c_str(),
                show(r.of("filtered wake"), "%.2f").c_str(), show(r.of("hooked wake"), "%.2f").c_str());
    std::printf("  with the filter x bare, per round: median %s; with the hook x bare: median %s\n",
                show(r.of("filtered wake ratio"), "%.4f").c_str(), show(r.of("wake ratio"), "%.3f").c_str());
    std::printf("per message of a plain Win32 loop (take and dispatch; us; only the hook sees it)\n");
    std::printf("  bare loop %s; with the hook %s; extra %s\n", show(r.of("bare"), "%.2f").c_str(),
                show(r.of("hooked"), "%.2f").c_str(), show(r.of("message extra"), "%.2f").c_str());
    std::printf("  with the hook x bare, per round: median %s\n", show(r.of("message ratio"), "%.3f").c_str());
    std::printf("the path the library controls (us per call)\n");
    std::printf("  tick read and stamp stores %s; the tick read alone %s; CallNextHookEx alone %s\n",
                show(r.of("procedure"), "%.4f").c_str(), show(r.of("tick"), "%.4f").c_str(),
                show(r.of("next"), "%.3f").c_str());
    std::printf("  tick read and stamp stores x one bare message, per round: median %s\n",
                show(r.of("procedure share"), "%.5f").c_str());
    std::printf("Qt's own calls on the filter path (us per call)\n");
    std::printf("  its pass over the filters for one message: none set %s, extra with the stamp's %s\n",
                show(r.of("filter pass"), "%.4f").c_str(), show(r.of("filter pass extra"), "%.4f").c_str());
    std::printf("  its awake() signal: nothing connected %s, extra with the stamp's slot %s\n",
                show(r.of("awake"), "%.4f").c_str(), show(r.of("awake extra"), "%.4f").c_str());
    std::printf("  the pass with the stamp's filter x one bare message of Qt's loop, per round: median %s\n",
                show(r.of("filter pass share"), "%.5f").c_str());
    std::printf("  (stamps of the last run of %d Qt-loop messages: filter %u, hook %u; of %d wakes: filter %u, hook %u;"
                " events the Qt loop delivered: %d)\n",
                messages, filterStamps, hookStamps, messages / 4, filterWakeStamps, hookWakeStamps, sink.events);
    return 0;
}
