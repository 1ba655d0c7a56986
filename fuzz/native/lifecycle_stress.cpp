// The controller's lifecycle (src/plugin/monitorlifecycle.h) built natively
// under ThreadSanitizer, with a fake monitor thread that sleeps, runs passes
// and honours stops like the real one, driven by four threads in a seeded
// random order: a start, the two "Do" messages, the three queries,
// StopMonitoring, the quit handler and the application's destruction (the
// controller's end), as the exports and the controller map them onto the
// lifecycle.
//
//   lifecycle_stress <operations> <seed>
//
// Checked on the way (a failed check aborts with its line): never two live
// thread objects (inside the fake); a start never replaces the settings a
// live loop reads (the fake's loop checks them on every pass, and the
// settings are a plain variable, so ThreadSanitizer reports any start that
// runs beside a live loop); a start answers 0, 1 or 2, and does its
// once-per-start work exactly when it is not refused; after a "Do", a quit
// or the destruction has returned, no thread object made before it began
// lives (unless its wait ran out or the object survived its forced end,
// both counted); at the end no thread object is left.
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
const milliseconds lifecycleWaitBound(2 * stopBound + milliseconds(10));

std::atomic<int> liveThreads{0};
std::atomic<unsigned long> nextSerial{1};
std::atomic<unsigned long> liveSerial{0};
std::atomic<unsigned long> keptSerial{0};
std::atomic<long> forcedEnds{0}, keptObjects{0};
// What a start replaces and the loop reads without a lock, as the settings
// store's application group.
unsigned long settings = 0;

class FakeMonitorThread
{
public:
    FakeMonitorThread() : m_serial(nextSerial.fetch_add(1))
    {
        CHECK(liveThreads.fetch_add(1) == 0); // never a second while one lives
        liveSerial.store(m_serial);
    }

    ~FakeMonitorThread()
    {
        CHECK(!isRunning());
        if (m_worker.joinable())
            m_worker.join();
        liveSerial.store(0);
        liveThreads.fetch_sub(1);
    }

    // noArguments: the start finds no arguments for the application (1).
    int startMonitoring(bool noArguments, std::mt19937 &random)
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
            m_running = true;
            m_killed = false;
            m_loopRunning = true;
        }
        m_seed = random();
        m_worker = std::thread([this] { loop(); });
        return 0;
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

    bool endsWithin(milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_ended.wait_for(lock, bound, [this] { return !m_loopRunning; });
    }

    // The forced end: a slow pass gives up at once; a stuck one does not.
    void forceEnd()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_killed = true;
        m_running = false;
        m_wake.notify_all();
    }

    unsigned long serial() const { return m_serial; }

private:
    // Set-up, then passes until stopped: each pass reads the settings,
    // works a little (now and then longer than the stop bound, rarely longer
    // than the forced end's too) and pauses in a wait that a stop ends.
    void loop()
    {
        std::mt19937 random(m_seed);
        CHECK(settings == m_serial);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_running) {
            lock.unlock();
            CHECK(settings == m_serial);
            const unsigned kind = random() % 4000;
            if (kind == 0) {
                std::this_thread::sleep_for(3 * stopBound); // stuck: ignores the forced end
            } else if (kind < 20) {
                for (int i = 0; i < 30 && !killed(); ++i)
                    std::this_thread::sleep_for(milliseconds(1));
            } else {
                std::this_thread::sleep_for(microseconds(random() % 100));
            }
            lock.lock();
            m_wake.wait_for(lock, milliseconds(1), [this] { return !m_running; });
        }
        m_loopRunning = false;
        m_ended.notify_all();
    }

    bool killed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_killed;
    }

    const unsigned long m_serial;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake, m_ended;
    bool m_running = false;     // guarded by m_mutex
    bool m_loopRunning = false; // guarded by m_mutex: start() until the loop's end
    bool m_killed = false;      // guarded by m_mutex
    unsigned m_seed = 0;
    std::thread m_worker;
};

// As the controller's ThreadOps: stop within the bound, else force, and keep
// an object that still runs.
struct FakeOps
{
    FakeMonitorThread *make() { return new FakeMonitorThread; }
    bool isRunning(FakeMonitorThread &thread) { return thread.isRunning(); }
    void requestStop(FakeMonitorThread &thread) { thread.requestStop(); }
    bool shutDown(FakeMonitorThread *owned, bool)
    {
        owned->requestStop();
        if (!owned->endsWithin(stopBound)) {
            ++forcedEnds;
            owned->forceEnd();
            owned->endsWithin(stopBound);
        }
        if (owned->isRunning()) {
            ++keptObjects;
            keptSerial.store(owned->serial());
            return false;
        }
        delete owned;
        return true;
    }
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
    std::atomic<long> answers[3] = {};
    std::atomic<long> stopWaitsRanOut{0};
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
    if (r < 97) return Quit;
    return DestroyApplication;
}

// term() as a "Do" message, the quit slot and the controller's end use it.
void stopAndCheck(Lifecycle &lifecycle, bool clearExitRecord, Figures &figures)
{
    const unsigned long madeBefore = nextSerial.load();
    if (!lifecycle.term(clearExitRecord)) {
        ++figures.stopWaitsRanOut;
        return;
    }
    const unsigned long live = liveSerial.load();
    CHECK(live == 0 || live >= madeBefore || live == keptSerial.load());
}

void run(Lifecycle &lifecycle, Operation operation, std::mt19937 &random, Figures &figures)
{
    ++figures.operations[operation];
    switch (operation) {
    case Start: {
        bool prepared = false;
        const bool noArguments = random() % 10 == 0;
        const int answer = lifecycle.start([&prepared] { prepared = true; },
                                           [&](FakeMonitorThread &thread) {
                                               return thread.startMonitoring(noArguments, random);
                                           });
        CHECK(answer >= 0 && answer <= 2);
        CHECK(prepared == (answer != 2)); // once per start that is not refused
        ++figures.answers[answer];
        break;
    }
    case DoUpgrade:
    case DoStateTransfer: {
        Callback callback;
        stopAndCheck(lifecycle, true, figures);
        callback.done();
        CHECK(callback.calls == 1);
        ++figures.done;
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
        stopAndCheck(lifecycle, true, figures);
        break;
    case DestroyApplication:
        stopAndCheck(lifecycle, false, figures);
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
    // has ended its stuck pass by now.
    while (!lifecycle.term(false) || lifecycle.threadForTesting())
        std::this_thread::sleep_for(stopBound);
    CHECK(liveThreads.load() == 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    long done = 0;
    std::printf("lifecycle seed %u, %d threads:", seed, threads);
    for (int op = 0; op < OperationCount; ++op) {
        done += figures.operations[op].load();
        std::printf(" %s %ld", operationNames[op], figures.operations[op].load());
    }
    std::printf("\nlifecycle starts answered 0: %ld, 1: %ld, 2: %ld; forced ends %ld, objects kept after a forced end %ld, "
                "stop waits that ran out %ld\n",
                figures.answers[0].load(), figures.answers[1].load(), figures.answers[2].load(), forcedEnds.load(),
                keptObjects.load(), figures.stopWaitsRanOut.load());
    std::printf("lifecycle %ld operations in %.1f s, every check held\n", done, seconds);
    return done >= total ? 0 : 1;
}
