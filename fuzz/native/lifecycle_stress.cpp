// The controller's lifecycle (src/plugin/monitorlifecycle.h) built natively
// under ThreadSanitizer, with a fake monitor thread that sleeps, runs passes
// and honours stops like the real one, driven by four threads in a seeded
// random order: a start, the two "Do" messages, the three queries,
// StopMonitoring, the quit handler and the application's destruction (its
// end routine, after which the next application object appears), as the
// exports and the controller map them onto the lifecycle.
//
//   lifecycle_stress <operations> <seed>
//
// The fake's passes are now and then slow (they look at the stop in short
// slices), now and then stuck past the stop's bound (they end by themselves
// a little later, never forced), and now and then past their commit point
// (they end within the committed bound, and the stopper waits for them).
//
// Checked on the way (a failed check aborts with its line): never two live
// thread objects (inside the fake); a start never replaces the settings a
// live loop reads (the fake's loop checks them on every pass, and the
// settings are a plain variable, so ThreadSanitizer reports any start that
// runs beside a live loop); a start answers 0 to 3, and 3 exactly when no
// application object is there; a loop started after a stop arrived during
// its start never makes a pass; a "Do" that answers handled (99 and done())
// or a quit that reports its stop done leaves no loop running that had
// started before it began (the oracle: such an answer while the fake still
// runs is a failure); at the end no thread object is left.
#include "plugin/monitorlifecycle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "CHECK FAILED line %d: %s\n", __LINE__, #condition);     \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

const milliseconds stopBound(20);
const milliseconds committedBound(4 * stopBound);
const milliseconds lifecycleWaitBound(stopBound + committedBound + milliseconds(10));

std::atomic<int> liveThreads{0};
std::atomic<unsigned long> nextSerial{1};
std::atomic<unsigned long> nextRun{1};
std::atomic<unsigned long> runningRun{0}; // the run whose loop runs, 0 for none
std::atomic<long> keptObjects{0}, committedEnds{0}, stuckPasses{0}, armRefused{0};
// What a start replaces and the loop reads without a lock, as the settings
// store's application group.
unsigned long settings = 0;

class FakeMonitorThread
{
public:
    FakeMonitorThread() : m_serial(nextSerial.fetch_add(1))
    {
        CHECK(liveThreads.fetch_add(1) == 0); // never a second while one lives
    }

    ~FakeMonitorThread()
    {
        CHECK(!isRunning());
        if (m_worker.joinable())
            m_worker.join();
        liveThreads.fetch_sub(1);
    }

    // noArguments: the start finds no arguments for the application (1).
    template <class Arm>
    int startMonitoring(bool noArguments, std::mt19937 &random, Arm arm)
    {
        if (isRunning())
            return 2;
        if (m_worker.joinable())
            m_worker.join(); // the previous run ended after a stop
        if (noArguments)
            return 1;
        settings = m_serial;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_committed = false;
        }
        if (!arm()) {
            ++armRefused;
            return 0;
        }
        const unsigned long run = nextRun.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_loopRunning = true;
            m_run = run;
        }
        runningRun.store(run);
        m_seed = random();
        m_worker = std::thread([this] { loop(); });
        return 0;
    }

    void arm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = true;
    }

    void requestStop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        m_wake.notify_all();
    }

    bool isRunning() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_loopRunning;
    }

    bool committed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_committed;
    }

    bool endsWithin(milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_ended.wait_for(lock, bound, [this] { return !m_loopRunning; });
    }

private:
    // Set-up, then passes until stopped: each pass reads the settings,
    // works a little (now and then longer than the stop bound, looking at
    // the stop in slices; rarely stuck past it; rarely past the commit point
    // of its post actions, after which it runs to its end) and pauses in a
    // wait that a stop ends.
    void loop()
    {
        std::mt19937 random(m_seed);
        CHECK(settings == m_serial);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_running) {
            lock.unlock();
            CHECK(settings == m_serial);
            const unsigned kind = random() % 100;
            if (kind == 0) {
                ++stuckPasses;
                std::this_thread::sleep_for(2 * stopBound); // ends by itself, a little late
            } else if (kind == 1) {
                lock.lock();
                m_committed = true;
                lock.unlock();
                ++committedEnds;
                std::this_thread::sleep_for(2 * stopBound); // the committed steps, then the end
                lock.lock();
                m_running = false;
                lock.unlock();
            } else if (kind < 5) {
                for (int i = 0; i < 30 && stillRunning(); ++i)
                    std::this_thread::sleep_for(milliseconds(1));
            } else {
                std::this_thread::sleep_for(microseconds(random() % 100));
            }
            lock.lock();
            m_wake.wait_for(lock, milliseconds(1), [this] { return !m_running; });
        }
        unsigned long run = m_run;
        runningRun.compare_exchange_strong(run, 0);
        m_loopRunning = false;
        m_ended.notify_all();
    }

    bool stillRunning()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_running;
    }

    const unsigned long m_serial;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake, m_ended;
    bool m_running = false;     // guarded by m_mutex
    bool m_loopRunning = false; // guarded by m_mutex: start() until the loop's end
    bool m_committed = false;   // guarded by m_mutex
    unsigned long m_run = 0;    // guarded by m_mutex
    unsigned m_seed = 0;
    std::thread m_worker;
};

// As the controller's ThreadOps: stop within the bound (longer for a
// sequence past its commit point), never by force, and keep an object that
// still runs.
struct FakeOps
{
    FakeMonitorThread *make() { return new FakeMonitorThread; }
    bool isRunning(FakeMonitorThread &thread) { return thread.isRunning(); }
    void arm(FakeMonitorThread &thread) { thread.arm(); }
    void requestStop(FakeMonitorThread &thread) { thread.requestStop(); }
    bool shutDown(FakeMonitorThread *owned, bool)
    {
        owned->requestStop();
        if (!owned->endsWithin(stopBound) && owned->committed())
            owned->endsWithin(committedBound);
        if (owned->isRunning()) {
            ++keptObjects;
            return false;
        }
        delete owned;
        return true;
    }
    void note(LifecycleEvent event, LifecycleState, long)
    {
        ++notes[int(event)];
    }
    std::atomic<long> notes[int(LifecycleEvent::StartStoppedWhilePreparing) + 1] = {};
};

using Lifecycle = KMonitorLifecycle<FakeMonitorThread, FakeOps>;

enum Operation { Start, DoUpgrade, DoStateTransfer, QueryUpgrade, QueryStateTransfer, QueryProcessExit,
                 StopMonitoring, Quit, DestroyApplication, OperationCount };
const char *const operationNames[] = {"start", "DoUpgrade", "DoStateTransfer", "QueryUpgrade",
                                      "QueryStateTransfer", "QueryProcessExit", "StopMonitoring", "quit",
                                      "destroyApplication"};

struct Figures
{
    std::atomic<long> operations[OperationCount] = {};
    std::atomic<long> answers[4] = {};
    std::atomic<long> transfersHandled{0}, transfersNotTaken{0}, quitsLeftRunning{0}, endsLeftRunning{0};
    std::atomic<long> handledWhileRunning{0};
    std::atomic<long> done{0};
};

// The host's callback: a message is answered by exactly one done().
struct Callback
{
    int calls = 0;
    void done() { ++calls; }
};

Operation pick(std::mt19937 &random)
{
    const unsigned r = random() % 100;
    if (r < 25) return Start;
    if (r < 32) return DoUpgrade;
    if (r < 39) return DoStateTransfer;
    if (r < 49) return QueryUpgrade;
    if (r < 59) return QueryStateTransfer;
    if (r < 69) return QueryProcessExit;
    if (r < 92) return StopMonitoring;
    if (r < 99) return Quit;
    return DestroyApplication;
}

// term() as a "Do" message, the quit slot and the end routine use it: when
// it says the stop is done, no loop that started before it began runs.
bool stopAndCheck(Lifecycle &lifecycle, bool clearExitRecord, Figures &figures, bool applicationEnd)
{
    const unsigned long runBefore = nextRun.load();
    const bool stopped = applicationEnd ? lifecycle.applicationEnding() : lifecycle.term(clearExitRecord);
    if (stopped) {
        const unsigned long running = runningRun.load();
        if (running != 0 && running < runBefore) {
            ++figures.handledWhileRunning;
            CHECK(running == 0 || running >= runBefore);
        }
    }
    return stopped;
}

void run(Lifecycle &lifecycle, Operation operation, std::mt19937 &random, Figures &figures)
{
    ++figures.operations[operation];
    switch (operation) {
    case Start: {
        const bool noArguments = random() % 10 == 0;
        // The start line, cache preparation and status events come first,
        // outside the lifecycle, on every start.
        const int answer = lifecycle.start(
            [&] {
                if (random() % 50 == 0)
                    std::this_thread::sleep_for(microseconds(random() % 2000));
            },
            [&](FakeMonitorThread &thread, auto arm) { return thread.startMonitoring(noArguments, random, arm); });
        CHECK(answer >= 0 && answer <= 3);
        ++figures.answers[answer];
        break;
    }
    case DoUpgrade:
    case DoStateTransfer: {
        Callback callback;
        if (stopAndCheck(lifecycle, true, figures, false)) {
            callback.done();
            CHECK(callback.calls == 1);
            ++figures.transfersHandled;
            ++figures.done;
        } else {
            CHECK(callback.calls == 0);
            ++figures.transfersNotTaken;
        }
        break;
    }
    case QueryUpgrade:
    case QueryStateTransfer:
    case QueryProcessExit: {
        Callback callback;
        (void)lifecycle.state();
        callback.done();
        CHECK(callback.calls == 1);
        ++figures.done;
        break;
    }
    case StopMonitoring:
        lifecycle.stop();
        break;
    case Quit:
        if (!stopAndCheck(lifecycle, true, figures, false))
            ++figures.quitsLeftRunning;
        break;
    case DestroyApplication:
        if (!stopAndCheck(lifecycle, false, figures, true))
            ++figures.endsLeftRunning;
        // A start between this application's end and the next one's
        // attach answers 3 and leaves nothing running.
        std::this_thread::sleep_for(microseconds(random() % 200));
        lifecycle.applicationStarted();
        break;
    case OperationCount:
        break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
    const unsigned seed = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 20261225u;
    const int threads = 4;
    FakeOps ops;
    Lifecycle lifecycle(ops, lifecycleWaitBound);
    Figures figures;
    {
        // Before the first application object: a start leaves nothing.
        const int answer = lifecycle.start([] { CHECK(false); }, [&](FakeMonitorThread &, auto) -> int {
            CHECK(false);
            return 0;
        });
        CHECK(answer == Lifecycle::noApplication);
        CHECK(lifecycle.threadForTesting() == nullptr);
    }
    lifecycle.applicationStarted();
    std::atomic<long> claimed{0};
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(seed * 2654435761u + unsigned(t) * 40503u + 1u);
            while (claimed.fetch_add(1) < total)
                run(lifecycle, pick(random), random, figures);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    // The process's end: the last application object goes; a kept object
    // has ended its late pass by now.
    while (!lifecycle.applicationEnding() || lifecycle.threadForTesting())
        std::this_thread::sleep_for(stopBound);
    CHECK(liveThreads.load() == 0);
    CHECK(runningRun.load() == 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    long done = 0;
    std::printf("lifecycle seed %u, %d threads:", seed, threads);
    for (int op = 0; op < OperationCount; ++op) {
        done += figures.operations[op].load();
        std::printf(" %s %ld", operationNames[op], figures.operations[op].load());
    }
    std::printf("\nlifecycle starts answered 0: %ld, 1: %ld, 2: %ld, 3 (no application): %ld; starts whose stop "
                "came while they prepared %ld, before they armed %ld\n",
                figures.answers[0].load(), figures.answers[1].load(), figures.answers[2].load(),
                figures.answers[3].load(), ops.notes[int(LifecycleEvent::StartStoppedWhilePreparing)].load(),
                armRefused.load());
    std::printf("lifecycle \"Do\" handled %ld, not taken (monitor still running) %ld; quits that left it running %ld, "
                "application ends %ld; handled while the fake still ran %ld\n",
                figures.transfersHandled.load(), figures.transfersNotTaken.load(), figures.quitsLeftRunning.load(),
                figures.endsLeftRunning.load(), figures.handledWhileRunning.load());
    std::printf("lifecycle late passes %ld, committed ends %ld, objects kept %ld; waits: start %ld (ran out %ld), "
                "stop %ld (ran out %ld)\n",
                stuckPasses.load(), committedEnds.load(), keptObjects.load(),
                ops.notes[int(LifecycleEvent::StartWaited)].load(), ops.notes[int(LifecycleEvent::StartWaitRanOut)].load(),
                ops.notes[int(LifecycleEvent::StopWaited)].load(), ops.notes[int(LifecycleEvent::StopWaitRanOut)].load());
    std::printf("lifecycle %ld operations in %.1f s, every check held\n", done, seconds);
    return done >= total && figures.handledWhileRunning.load() == 0 ? 0 : 1;
}
