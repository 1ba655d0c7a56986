// The event-loop stamp: the arithmetic of "stallms" over scripted messages
// (no clock, no hook), then the two ways a thread stamps, on real threads
// of this process: the native event filter on a thread's Qt dispatcher and
// the message hook on a thread without one. Each stamps the messages of its
// own thread only; a stop from another thread while that thread pumps hard
// stops the stamps; the filter, stopped from elsewhere, leaves its list at
// its own thread's next message, and a start before that arms it again.
#include <QtTest>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>

#include <functional>

#include <atomic>
#include <thread>

#include "monitor/eventloopstamp.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"
#include "support/testenv.h"

#include <windows.h>

namespace {

typedef QVector<quint32> Ticks;

// What the user-interface thread and the probe did, in this order: messages
// taken at `before`, the probe finding the window hung (when `found`),
// messages taken at `after`; then the figure of one stage at `now`.
struct Script {
    bool enabled = true;
    Ticks before;
    bool found = true;
    Ticks after;
};

bool figureOf(const Script &script, ResponseType type, quint32 now, quint32 &stallMs)
{
    KEventLoopStamp stamp;
    KStallMeter meter(stamp);
    meter.begin(script.enabled);
    for (quint32 t : script.before)
        stamp.touch(t);
    if (script.found)
        meter.hangFound();
    for (quint32 t : script.after)
        stamp.touch(t);
    return meter.figure(type, now, stallMs);
}

// A thread object whose run only waits for the stop.
class ParkedMonitor : public ProcessPerformanceMonitor
{
protected:
    void run() override
    {
        while (running())
            pauseBetweenPasses(1000);
    }
};

// Pumps until `count` messages posted to this thread were taken.
void postAndPump(int count)
{
    for (int i = 0; i < count; ++i)
        PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&message);
}

// Posts `count` messages to this thread and lets Qt's loop take them.
void pumpQt(int count)
{
    for (int i = 0; i < count; ++i)
        PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
    QCoreApplication::processEvents();
}

// A second filter on the same dispatcher: what the dispatcher passed its
// filters, so the stamp filter's count can be set against it (installed
// before the stamp's, it is called after it, on the same calls).
// It also counts the dispatcher's wakes (awake()), which stamp too.
class CountingFilter : public QAbstractNativeEventFilter
{
public:
    CountingFilter()
    {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        dispatcher->installNativeEventFilter(this);
        m_wakes = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] { ++wakes; });
    }
    ~CountingFilter() override
    {
        QObject::disconnect(m_wakes);
        QAbstractEventDispatcher::instance()->removeNativeEventFilter(this);
    }
    // What the stamp should have counted: every filter call and every wake.
    quint32 stampable() const { return calls + wakes; }
    bool nativeEventFilter(const QByteArray &type, void *message, long *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        ++calls;
        if (type == "windows_generic_MSG" && msg->message == WM_APP && !msg->hwnd)
            ++posted;
        return false;
    }
    std::atomic<quint32> calls{0};
    std::atomic<quint32> posted{0}; // the messages pumpQt() posted
    std::atomic<quint32> wakes{0};

private:
    QMetaObject::Connection m_wakes;
};

// A Qt thread (it has its own event dispatcher) that runs `body`.
class QtThread : public QThread
{
public:
    explicit QtThread(std::function<void()> body) : m_body(std::move(body)) {}

protected:
    void run() override { m_body(); }

private:
    std::function<void()> m_body;
};

void stopFromAnotherThread()
{
    std::thread other([] { stopEventLoopStamp(); });
    other.join();
}

} // namespace

class EventLoopStampTest : public QObject
{
    Q_OBJECT
private slots:
    void figures_data();
    void figures();
    void gapRecordIsOneLockFreeValue();
    void holdKeepsTheHangsGapAgainstLaterOnes();
    void hookStampsOnlyItsThreadsMessages_data();
    void hookStampsOnlyItsThreadsMessages();
    void hookOnAThreadWithoutQtDispatcher();
    void filterStampsOnlyItsThreadsMessages_data();
    void filterStampsOnlyItsThreadsMessages();
    void qtEventsAreStamped_data();
    void qtEventsAreStamped();
    void filterAfterAStop_data();
    void filterAfterAStop();
    void startOnAnotherThreadMovesTheFilter();
    void removalFromAnotherThreadWhilePumpingStopsTheStamps_data();
    void removalFromAnotherThreadWhilePumpingStopsTheStamps();
    void startInstallsAndStopRemoves_data();
    void startInstallsAndStopRemoves();
};

void EventLoopStampTest::figures_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<Ticks>("before");
    QTest::addColumn<bool>("found");
    QTest::addColumn<Ticks>("after");
    QTest::addColumn<int>("type");
    QTest::addColumn<quint32>("now");
    QTest::addColumn<bool>("written");
    QTest::addColumn<quint32>("stallMs");

    // Stages while the hang goes on: since the last message taken.
    QTest::newRow("response timeout, hang goes on") << true << Ticks{1000, 1200} << true << Ticks{}
        << int(ResponseTimeout) << 15000u << true << 13800u;
    QTest::newRow("detection timeout") << true << Ticks{1000, 1200} << true << Ticks{}
        << int(ResponseDetectionTimeout) << 31200u << true << 30000u;
    QTest::newRow("high-frequency detection") << true << Ticks{1000, 1200} << true << Ticks{}
        << int(ResponseHighFrequency) << 7200u << true << 6000u;
    // The stage figure is "since the last message", even when the thread has
    // just pumped again between the probe's check and the figure.
    QTest::newRow("stage after the thread pumped again") << true << Ticks{1000} << true << Ticks{9000, 9010}
        << int(ResponseTimeout) << 9500u << true << 490u;
    QTest::newRow("stage across the tick count's wrap") << true << Ticks{0xFFFFF000u} << true << Ticks{}
        << int(ResponseTimeout) << 0x1000u << true << 0x2000u;

    // Recovery: the whole gap from the last message before the hang to the
    // first after it, whatever came after that.
    QTest::newRow("recovery: the hang's gap") << true << Ticks{1000, 1200} << true << Ticks{15200, 15210, 15300}
        << int(ResponseRecovered) << 16000u << true << 14000u;
    QTest::newRow("recovery: idle gaps after the hang do not replace it") << true << Ticks{1000, 1200} << true
        << Ticks{15200, 17000, 19500, 19600} << int(ResponseRecovered) << 20000u << true << 14000u;
    QTest::newRow("recovery: a gap before the hang is not the hang's") << true << Ticks{1000, 5000, 5100} << true
        << Ticks{20100} << int(ResponseRecovered) << 21000u << true << 15000u;
    QTest::newRow("recovery across the tick count's wrap") << true << Ticks{0xFFFFFC00u} << true << Ticks{0x2000u}
        << int(ResponseRecovered) << 0x2100u << true << 0x2400u;
    // The end is not known: no figure rather than a wrong one.
    QTest::newRow("recovery before any message after the hang") << true << Ticks{1000, 1200} << true << Ticks{}
        << int(ResponseRecovered) << 16000u << false << 0u;
    QTest::newRow("recovery of a hang the probe never found") << true << Ticks{1000, 1200} << false
        << Ticks{15200} << int(ResponseRecovered) << 16000u << false << 0u;

    // No stamp, or the feature off: nothing at any stage.
    for (int type : {int(ResponseRecovered), int(ResponseTimeout), int(ResponseHighFrequency)}) {
        QTest::addRow("no message taken yet, type %d", type) << true << Ticks{} << true << Ticks{} << type
            << 15000u << false << 0u;
        QTest::addRow("feature off, type %d", type) << false << Ticks{1000} << true << Ticks{15000} << type
            << 16000u << false << 0u;
    }
}

void EventLoopStampTest::figures()
{
    QFETCH(bool, enabled);
    QFETCH(Ticks, before);
    QFETCH(bool, found);
    QFETCH(Ticks, after);
    QFETCH(int, type);
    QFETCH(quint32, now);
    QFETCH(bool, written);
    QFETCH(quint32, stallMs);
    Script script;
    script.enabled = enabled;
    script.before = before;
    script.found = found;
    script.after = after;
    quint32 figure = 0;
    QCOMPARE(figureOf(script, ResponseType(type), now, figure), written);
    if (written)
        QCOMPARE(figure, stallMs);
}

void EventLoopStampTest::gapRecordIsOneLockFreeValue()
{
    // The user-interface thread may take no lock: a 64-bit atomic that fell
    // back to a lock in the runtime would be one.
    std::atomic<uint64_t> record{0};
    QVERIFY(record.is_lock_free());
    QCOMPARE(KStallGap::unpack(KStallGap::pack(0xFFFFFC00u, 0x2000u)).length(), 0x2400u);
    QVERIFY(!KStallGap::unpack(0).valid);
}

// The hold is what keeps a recovery right when the thread idles after the
// hang: a meter whose hang ended lets the next gap through again.
void EventLoopStampTest::holdKeepsTheHangsGapAgainstLaterOnes()
{
    KEventLoopStamp stamp;
    KStallMeter meter(stamp);
    meter.begin(true);
    stamp.touch(100);
    meter.hangFound();
    stamp.touch(9100);  // the hang's end
    stamp.touch(11000); // an idle gap after it
    QCOMPARE(stamp.gap().start, 100u);
    QCOMPARE(stamp.gap().end, 9100u);
    meter.hangEnded();
    stamp.touch(13000);
    QCOMPARE(stamp.gap().start, 11000u);
    QCOMPARE(stamp.gap().end, 13000u);
    QCOMPARE(stamp.messages(), 4u);
}

void EventLoopStampTest::hookStampsOnlyItsThreadsMessages_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("ownThread");
    QTest::newRow("its own thread's messages") << true << true;
    QTest::newRow("another thread's messages") << true << false;
    QTest::newRow("setting off: no hook") << false << true;
}

void EventLoopStampTest::hookStampsOnlyItsThreadsMessages()
{
    QFETCH(bool, enabled);
    QFETCH(bool, ownThread);
    postAndPump(1); // this thread has a queue
    // This thread runs a Qt dispatcher, which would take the filter.
    startEventLoopStampWith(GetCurrentThreadId(), enabled, false);
    QCOMPARE(eventLoopStampInstalled(), enabled);
    QCOMPARE(eventLoopStampPath(), enabled ? KStampPath::Hook : KStampPath::None);
    const quint32 before = processEventLoopStamp().messages();
    if (ownThread) {
        postAndPump(100);
    } else {
        std::thread other([] { postAndPump(100); });
        other.join();
    }
    const quint32 taken = processEventLoopStamp().messages() - before;
    stopEventLoopStamp();
    QVERIFY(!eventLoopStampInstalled());
    QCOMPARE(taken, enabled && ownThread ? 100u : 0u);
    // Removed: this thread's messages leave no stamp.
    const quint32 atStop = processEventLoopStamp().messages();
    postAndPump(100);
    QCOMPARE(processEventLoopStamp().messages(), atStop);
}

// A plain Win32 thread (no Qt dispatcher) still stamps: the start takes
// the hook there, and each message its own loop takes is one stamp.
void EventLoopStampTest::hookOnAThreadWithoutQtDispatcher()
{
    KStampPath path = KStampPath::None;
    quint32 taken = 0, afterStop = 0;
    std::thread plain([&] {
        postAndPump(1);
        startEventLoopStamp(GetCurrentThreadId(), true);
        path = eventLoopStampPath();
        const quint32 before = processEventLoopStamp().messages();
        postAndPump(100);
        taken = processEventLoopStamp().messages() - before;
        stopEventLoopStamp();
        postAndPump(100);
        afterStop = processEventLoopStamp().messages() - before - taken;
    });
    plain.join();
    QCOMPARE(path, KStampPath::Hook);
    QCOMPARE(taken, 100u);
    QCOMPARE(afterStop, 0u);
}

void EventLoopStampTest::filterStampsOnlyItsThreadsMessages_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("ownThread");
    QTest::newRow("its own thread's messages") << true << true;
    QTest::newRow("another Qt thread's messages") << true << false;
    QTest::newRow("setting off: no filter") << false << true;
}

// The start on a thread with a Qt dispatcher takes the filter: every call
// the dispatcher makes of its filters is one stamp, the messages of Qt's
// loop among them, and none from another thread's dispatcher; after the
// stop (here, on its own thread) nothing stamps.
void EventLoopStampTest::filterStampsOnlyItsThreadsMessages()
{
    QFETCH(bool, enabled);
    QFETCH(bool, ownThread);
    pumpQt(1);
    CountingFilter probe;
    startEventLoopStamp(GetCurrentThreadId(), enabled);
    QCOMPARE(eventLoopStampPath(), enabled ? KStampPath::Filter : KStampPath::None);
    const quint32 before = processEventLoopStamp().messages();
    quint32 seen = 0;
    if (ownThread) {
        const quint32 stampable = probe.stampable();
        pumpQt(100);
        seen = probe.stampable() - stampable;
        QCOMPARE(probe.posted.load(), 100u);
    } else {
        std::atomic<quint32> otherPosted{0};
        QtThread other([&] {
            CountingFilter otherProbe;
            pumpQt(100);
            otherPosted = otherProbe.posted.load();
        });
        other.start();
        QVERIFY(other.wait(60000)); // a guard, not a bound
        QCOMPARE(otherPosted.load(), 100u);
    }
    const quint32 taken = processEventLoopStamp().messages() - before;
    const KStampFilterCounts counts = eventLoopStampFilterCounts();
    stopEventLoopStamp();
    QVERIFY(!eventLoopStampInstalled());
    QCOMPARE(taken, enabled ? seen : 0u);
    // Removed at once on its own thread: it neither stamps nor has to
    // leave by itself.
    const quint32 atStop = processEventLoopStamp().messages();
    pumpQt(100);
    QCOMPARE(processEventLoopStamp().messages(), atStop);
    QCOMPARE(eventLoopStampFilterCounts().selfRemovals, counts.selfRemovals);
}

void EventLoopStampTest::qtEventsAreStamped_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("throughFilter"); // else through a wake alone
    QTest::newRow("precise timer (a posted event)") << 0 << false;
    QTest::newRow("posted call") << 1 << false;
    QTest::newRow("coarse timer (a timer message)") << 2 << true;
}

// What runs a Qt handler on the thread was stamped just before it: Qt's
// own wake message and the precise timers' events (posted events) never
// reach the filters, so the wake stamps them; a coarse timer's message
// reaches the filters as well.
void EventLoopStampTest::qtEventsAreStamped()
{
    QFETCH(int, kind);
    QFETCH(bool, throughFilter);
    pumpQt(1);
    CountingFilter probe;
    startEventLoopStamp(GetCurrentThreadId(), true);
    QEventLoop loop;
    quint32 atHandler = 0, filterCallsAtHandler = 0;
    quint32 before = 0, filterCallsBefore = 0;
    const auto handler = [&] {
        atHandler = processEventLoopStamp().messages();
        filterCallsAtHandler = probe.calls;
        loop.quit();
    };
    QTimer coarse;
    if (kind == 0) {
        QTimer::singleShot(50, Qt::PreciseTimer, &loop, handler);
    } else if (kind == 1) {
        QMetaObject::invokeMethod(&loop, handler, Qt::QueuedConnection);
    } else {
        coarse.setTimerType(Qt::CoarseTimer);
        coarse.setSingleShot(true);
        QObject::connect(&coarse, &QTimer::timeout, &loop, handler);
        coarse.start(50);
    }
    before = processEventLoopStamp().messages();
    filterCallsBefore = probe.calls;
    loop.exec();
    stopEventLoopStamp();
    QVERIFY2(atHandler > before, qPrintable(QStringLiteral("%1 stamps before, %2 at the handler").arg(before).arg(atHandler)));
    if (throughFilter)
        QVERIFY(filterCallsAtHandler > filterCallsBefore);
}

void EventLoopStampTest::filterAfterAStop_data()
{
    QTest::addColumn<bool>("stopHere");     // else from another thread
    QTest::addColumn<bool>("pumpBetween");  // messages between the stop and the next start
    QTest::addColumn<quint32>("leftByItself");
    QTest::addColumn<quint32>("installsAtRestart");
    QTest::newRow("stop on its thread: removed at once") << true << true << 0u << 1u;
    QTest::newRow("stop from another thread: leaves at the next message") << false << true << 1u << 1u;
    QTest::newRow("stop from another thread, start before any message: re-armed") << false << false << 0u << 0u;
}

// What a stop leaves in the dispatcher's list, seen through the filter's
// own counts and a second filter beside it: a stop from another thread
// disarms the filter (no stamp from then on), the first message this thread
// takes has it leave the list (once: it is not called again), the second
// filter still sees every message, that one included; a start before that
// arms the same entry again, and then one stamp per call shows one entry.
void EventLoopStampTest::filterAfterAStop()
{
    QFETCH(bool, stopHere);
    QFETCH(bool, pumpBetween);
    QFETCH(quint32, leftByItself);
    QFETCH(quint32, installsAtRestart);
    pumpQt(1);
    CountingFilter probe;
    startEventLoopStamp(GetCurrentThreadId(), true);
    QCOMPARE(eventLoopStampPath(), KStampPath::Filter);
    pumpQt(10);
    const KStampFilterCounts atStart = eventLoopStampFilterCounts();
    if (stopHere)
        stopEventLoopStamp();
    else
        stopFromAnotherThread();
    QVERIFY(!eventLoopStampInstalled());
    const quint32 atStop = processEventLoopStamp().messages();
    const quint32 probePosted = probe.posted;
    if (pumpBetween) {
        pumpQt(10);
        pumpQt(10);
        QCOMPARE(processEventLoopStamp().messages(), atStop);
        QCOMPARE(probe.posted - probePosted, 20u);
    }
    QCOMPARE(eventLoopStampFilterCounts().selfRemovals - atStart.selfRemovals, leftByItself);
    QCOMPARE(eventLoopStampFilterCounts().installs, atStart.installs);

    startEventLoopStamp(GetCurrentThreadId(), true);
    QCOMPARE(eventLoopStampFilterCounts().installs - atStart.installs, installsAtRestart);
    const quint32 stampable = probe.stampable();
    const quint32 before = processEventLoopStamp().messages();
    pumpQt(10);
    QCOMPARE(processEventLoopStamp().messages() - before, probe.stampable() - stampable);
    QCOMPARE(eventLoopStampFilterCounts().selfRemovals - atStart.selfRemovals, leftByItself);
    stopEventLoopStamp();
}

// A start on another Qt thread than the last run's puts the filter on that
// thread's dispatcher; the entry the old thread's list still holds (the
// stop came from elsewhere) stamps nothing and leaves at that thread's next
// message.
void EventLoopStampTest::startOnAnotherThreadMovesTheFilter()
{
    pumpQt(1);
    startEventLoopStamp(GetCurrentThreadId(), true);
    stopFromAnotherThread();
    const KStampFilterCounts atStop = eventLoopStampFilterCounts();
    std::atomic<quint32> otherStamped{0}, otherCalls{0};
    std::atomic<bool> started{false}, mainPumped{false};
    QtThread other([&] {
        CountingFilter otherProbe;
        startEventLoopStamp(GetCurrentThreadId(), true);
        started = true;
        const quint32 before = processEventLoopStamp().messages();
        const quint32 stampable = otherProbe.stampable();
        // The main thread pumps meanwhile: its stale entry must not stamp.
        const ULONGLONG guard = GetTickCount64() + 60000;
        while (!mainPumped && GetTickCount64() < guard)
            Sleep(1);
        pumpQt(50);
        otherStamped = processEventLoopStamp().messages() - before;
        otherCalls = otherProbe.stampable() - stampable;
        stopEventLoopStamp();
    });
    other.start();
    const ULONGLONG guard = GetTickCount64() + 60000;
    while (!started && GetTickCount64() < guard)
        Sleep(1);
    QVERIFY(started);
    QCOMPARE(eventLoopStampPath(), KStampPath::Filter);
    const quint32 beforeMain = processEventLoopStamp().messages();
    pumpQt(20);
    QCOMPARE(processEventLoopStamp().messages(), beforeMain);
    mainPumped = true;
    QVERIFY(other.wait(60000)); // a guard, not a bound
    QCOMPARE(otherStamped.load(), otherCalls.load());
    QVERIFY(otherCalls >= 50);
    const KStampFilterCounts atEnd = eventLoopStampFilterCounts();
    QCOMPARE(atEnd.installs - atStop.installs, 1u);
    QCOMPARE(atEnd.selfRemovals - atStop.selfRemovals, 1u);
}

void EventLoopStampTest::removalFromAnotherThreadWhilePumpingStopsTheStamps_data()
{
    QTest::addColumn<bool>("qtLoop");
    QTest::newRow("hook: a plain thread's own loop") << false;
    QTest::newRow("filter: a Qt thread's loop") << true;
}

// A host thread stops monitoring while the user-interface thread takes
// messages as fast as it can: after the removal returns the thread may be
// inside the procedure for one message at most, and then leaves no stamp.
void EventLoopStampTest::removalFromAnotherThreadWhilePumpingStopsTheStamps()
{
    QFETCH(bool, qtLoop);
    std::atomic<DWORD> uiThread{0};
    std::atomic<bool> installed{false}, removed{false}, finish{false};
    std::atomic<quint32> takenAfterRemoval{0};
    std::atomic<KStampPath> path{KStampPath::None};
    const std::function<void()> body = [&] {
        qtLoop ? pumpQt(1) : postAndPump(1);
        uiThread = GetCurrentThreadId();
        startEventLoopStamp(uiThread, true);
        path = eventLoopStampPath();
        installed = true;
        while (!finish) {
            const bool afterRemoval = removed.load();
            qtLoop ? pumpQt(50) : postAndPump(50);
            if (afterRemoval)
                takenAfterRemoval += 50;
        }
    };
    QtThread qtUi(body);
    std::unique_ptr<std::thread> plainUi;
    if (qtLoop)
        qtUi.start();
    else
        plainUi.reset(new std::thread(body));
    // Progress, not time, decides each step; the deadlines only guard
    // against a thread that never gets there.
    const ULONGLONG guard = GetTickCount64() + 60000;
    while (!installed && GetTickCount64() < guard)
        Sleep(1);
    // Let it pump a while, then remove the hook from this thread.
    while (processEventLoopStamp().messages() < 5000 && GetTickCount64() < guard)
        Sleep(1);
    stopEventLoopStamp();
    const quint32 atRemoval = processEventLoopStamp().messages();
    removed = true;
    while (takenAfterRemoval < 20000 && GetTickCount64() < guard)
        Sleep(1);
    finish = true;
    if (qtLoop)
        QVERIFY(qtUi.wait(60000)); // a guard, not a bound
    else
        plainUi->join();
    QCOMPARE(path.load(), qtLoop ? KStampPath::Filter : KStampPath::Hook);
    qInfo("stamped %u messages before the removal, %u taken after it", atRemoval, takenAfterRemoval.load());
    QVERIFY2(atRemoval >= 5000, qPrintable(QString::number(atRemoval)));
    QVERIFY2(takenAfterRemoval >= 20000, qPrintable(QString::number(takenAfterRemoval.load())));
    QVERIFY2(processEventLoopStamp().messages() <= atRemoval + 1,
             qPrintable(QStringLiteral("%1 after %2").arg(processEventLoopStamp().messages()).arg(atRemoval)));
}

void EventLoopStampTest::startInstallsAndStopRemoves_data()
{
    QTest::addColumn<QVariant>("setting"); // "stallMsEnabled"; invalid: absent
    QTest::addColumn<bool>("armed");       // the lifecycle lets the start go on
    QTest::addColumn<bool>("installed");
    QTest::newRow("absent: on") << QVariant() << true << true;
    QTest::newRow("\"1\"") << QVariant(QStringLiteral("1")) << true << true;
    QTest::newRow("0") << QVariant(0) << true << false;
    QTest::newRow("\"false\"") << QVariant(QStringLiteral("false")) << true << false;
    QTest::newRow("a stop came during the start") << QVariant() << false << false;
}

// The stamp lives exactly as long as a run: installed by the start (on the
// starting thread, the user-interface thread) when the setting allows,
// removed by the stop, and never left behind by a start that a stop
// overtook.
void EventLoopStampTest::startInstallsAndStopRemoves()
{
    QFETCH(QVariant, setting);
    QFETCH(bool, armed);
    QFETCH(bool, installed);
    TestEnv env;
    TestEnv::clearRegistry();
    if (setting.isValid())
        TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("stallMsEnabled"), setting);
    QCoreApplication::setApplicationName(QStringLiteral("zyn"));
    ParkedMonitor monitor;
    QCOMPARE(monitor.startMonitoring(QStringLiteral("zyn.exe zyn!/PRESPONSE_TIME"), [armed] { return armed; }), 0);
    QCOMPARE(eventLoopStampInstalled(), installed);
    monitor.requestStop(false);
    QVERIFY(!eventLoopStampInstalled());
    QVERIFY(monitor.wait(30000)); // a guard, not a bound
    TestEnv::clearRegistry();
}

QTEST_GUILESS_MAIN(EventLoopStampTest)
#include "tst_eventloopstamp.moc"
