// The exported functions with the controller in this very process (the
// exports are compiled into the test program): which messages create the
// controller, what the thread object looks like when the host's callback
// runs, and the lifecycle requests start, stop and term.
#include "plugin/performancemonitor.h"

#include <QtTest>

#include "monitor/processperformancemonitor.h"
#include "platform/scopedhandle.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <thread>

extern "C" int WINAPI EntryPoint(void *, void *, const wchar_t *, void *);
extern "C" int WINAPI AcceptHostMessage(void *, void *, const wchar_t *, void *, void *);
extern "C" void WINAPI StopMonitoring();

namespace {

const int hangGuardMs = 30000;
// A start that keeps the monitoring loop running until it is stopped.
const QString monitoringStart = QStringLiteral("zyn.exe zyn!/PRESPONSE_TIME");

int accept(const QString &text, HostMessageCallback *callback = nullptr)
{
    return AcceptHostMessage(nullptr, nullptr, reinterpret_cast<const wchar_t *>(text.utf16()), nullptr, callback);
}

QList<KPerformanceMonitor *> controllers()
{
    return QCoreApplication::instance()->findChildren<KPerformanceMonitor *>(QString(), Qt::FindDirectChildrenOnly);
}

// Records, at the moment the host is answered, whether the controller still
// has a thread object and whether the one seen before still exists.
class RecordingCallback : public HostMessageCallback
{
public:
    explicit RecordingCallback(ProcessPerformanceMonitor *watched = nullptr) : watchedThread(watched) {}
    void done() override
    {
        ++calls;
        controllerHadThread = KPerformanceMonitor::instance()->monitorThreadForTesting() != nullptr;
        watchedAlive = !watchedThread.isNull();
    }
    int calls = 0;
    bool controllerHadThread = true;
    bool watchedAlive = true;
    QPointer<ProcessPerformanceMonitor> watchedThread;
};

class ThrowingCallback : public HostMessageCallback
{
public:
    void done() override { throw std::runtime_error("host callback failed"); }
};

// Holds a shutdown after it has taken the thread object, until released.
QSemaphore shutdownEntered;
QSemaphore shutdownRelease;
void pausingShutdown()
{
    shutdownEntered.release();
    shutdownRelease.tryAcquire(1, hangGuardMs);
}

void throwingShutdown()
{
    throw std::bad_alloc();
}

// Called on the transferring host thread: whether the watched thread object
// was already gone when the host was answered.
class WatchingCallback : public HostMessageCallback
{
public:
    explicit WatchingCallback(ProcessPerformanceMonitor *watched) : watchedThread(watched) {}
    void done() override
    {
        watchedAlive = !watchedThread.isNull();
        ++calls;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> watchedAlive{true};
    QPointer<ProcessPerformanceMonitor> watchedThread;
};

// A step of a pass that blocks past the stop's bound without looking at the
// stop, until released (or 20 s).
QSemaphore passEntered;
QSemaphore passRelease;
void stuckPass()
{
    passEntered.release();
    passRelease.tryAcquire(1, 20000);
}

// The start's first steps take longer than a stopper's old 2.5 s bound (as
// a cache of 40,000 stale files did).
QSemaphore startPreparing;
void slowStartSteps()
{
    startPreparing.release();
    QThread::msleep(3000);
}

} // namespace

class ExportsTest : public QObject
{
    Q_OBJECT
private slots:
    // Runs first: nothing has created the controller yet.
    void emptyMessageCreatesNoController_data();
    void emptyMessageCreatesNoController();
    void stopBeforeAnyStartChangesNothing();
    void oneControllerChildOfApplication();

    void init();
    void cleanup();
    void transferStopsAndDestroysThreadBeforeDone_data();
    void transferStopsAndDestroysThreadBeforeDone();
    void transferRemovesExitRecord();
    void secondStartReturns2AndLogsAgain();
    void stopThenStartReusesThreadObject();
    void termTwiceIsSafe();
    void quitReachesTerm();
    void throwingCallbackStillAnswersHandled_data();
    void throwingCallbackStillAnswersHandled();
    void transferWaitsForAStopInProgress();
    void startWaitsForTheStopOfThePreviousThread_data();
    void startWaitsForTheStopOfThePreviousThread();
    void failureInQuitSlotStaysInsideAndKeepsThread();
    void transferNotTakenWhileMonitorStillRuns();
    void transferDuringSlowStartLeavesNothingRunning();
    void entryPointMakesNoSecondApplication_data();
    void entryPointMakesNoSecondApplication();
    void firstFailedHandleCloseIsLogged();
};

void ExportsTest::emptyMessageCreatesNoController_data()
{
    QTest::addColumn<bool>("nullPointer");
    QTest::newRow("empty text") << false;
    QTest::newRow("null pointer") << true;
}

void ExportsTest::emptyMessageCreatesNoController()
{
    QFETCH(bool, nullPointer);
    RecordingCallback callback;
    const int result = nullPointer ? AcceptHostMessage(nullptr, nullptr, nullptr, nullptr, &callback)
                                   : accept(QString(), &callback);
    QCOMPARE(result, 100);
    QCOMPARE(callback.calls, 0);
    QVERIFY(controllers().isEmpty());
}

void ExportsTest::stopBeforeAnyStartChangesNothing()
{
    StopMonitoring();
    QCOMPARE(controllers().size(), 1);
    QVERIFY(controllers().first()->monitorThreadForTesting() == nullptr);
}

void ExportsTest::oneControllerChildOfApplication()
{
    KPerformanceMonitor *first = KPerformanceMonitor::instance();
    QCOMPARE(KPerformanceMonitor::instance(), first);
    QCOMPARE(controllers(), QList<KPerformanceMonitor *>{first});
    QCOMPARE(first->parent(), QCoreApplication::instance());
    QVERIFY(first->qt_metacast("KPerformanceMonitor") != nullptr);
    const int slot = first->metaObject()->indexOfSlot("term()");
    QVERIFY(slot >= 0);
    QCOMPARE(first->metaObject()->method(slot).access(), QMetaMethod::Public);
}

void ExportsTest::init()
{
    TestEnv::clearRegistry();
    QCoreApplication::setApplicationName(QStringLiteral("zyn"));
}

void ExportsTest::cleanup()
{
    // Without creating a controller: the first cases need there to be none.
    for (KPerformanceMonitor *controller : controllers())
        controller->term();
    TestEnv::clearRegistry();
}

void ExportsTest::transferStopsAndDestroysThreadBeforeDone_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("upgrade") << "ZynHost:DoUpgrade";
    QTest::newRow("state transfer") << "ZynHost:DoStateTransfer";
}

void ExportsTest::transferStopsAndDestroysThreadBeforeDone()
{
    QFETCH(QString, message);
    QCOMPARE(accept(monitoringStart), 99);
    ProcessPerformanceMonitor *thread = KPerformanceMonitor::instance()->monitorThreadForTesting();
    QVERIFY(thread);
    QVERIFY(thread->isRunning());

    RecordingCallback callback(thread);
    QCOMPARE(accept(message, &callback), 99);
    QCOMPARE(callback.calls, 1);
    QVERIFY(!callback.controllerHadThread);
    QVERIFY(!callback.watchedAlive);

    // Again, with nothing left to stop: still answered.
    RecordingCallback again;
    QCOMPARE(accept(message, &again), 99);
    QCOMPARE(again.calls, 1);
}

void ExportsTest::transferRemovesExitRecord()
{
    const QString key = QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\zyn\\ExceptExitInfo");
    const QString record = QStringLiteral("ICExceptExitInfo-%1").arg(GetCurrentProcessId());
    TestEnv::setRegistryValue(key, record, 1);
    QCOMPARE(accept(monitoringStart), 99);
    StopMonitoring(); // a plain stop leaves the record
    QVERIFY(TestEnv::registryValue(key, record).isValid());
    QCOMPARE(accept(QStringLiteral("ZynHost:DoUpgrade")), 99);
    QVERIFY(!TestEnv::registryValue(key, record).isValid());
}

void ExportsTest::secondStartReturns2AndLogsAgain()
{
    TestEnv env;
    KPerformanceMonitor *controller = KPerformanceMonitor::instance();
    QCOMPARE(controller->start(monitoringStart), 0);
    QCOMPARE(controller->start(monitoringStart + QStringLiteral(" /other")), 2);
    QVERIFY(!KMonitorTestPeer(*controller->monitorThreadForTesting()).run().parser.contains(QStringLiteral("other")));
    QCOMPARE(JournalReader(env.journalDir()).logMessages(),
             (QStringList{"Start lagscout", "Start lagscout"}));
}

void ExportsTest::stopThenStartReusesThreadObject()
{
    KPerformanceMonitor *controller = KPerformanceMonitor::instance();
    QCOMPARE(controller->start(monitoringStart + QStringLiteral(" /first")), 0);
    ProcessPerformanceMonitor *thread = controller->monitorThreadForTesting();
    StopMonitoring();
    QVERIFY(thread->wait(hangGuardMs));
    QCOMPARE(controller->monitorThreadForTesting(), thread); // a stop does not destroy it

    KMonitorTestPeer peer(*thread);
    peer.responseEventCount() = 4;
    QCOMPARE(controller->start(monitoringStart), 0);
    QCOMPARE(controller->monitorThreadForTesting(), thread);
    QVERIFY(thread->isRunning());
    QVERIFY(!peer.run().parser.contains(QStringLiteral("first")));
    QCOMPARE(peer.responseEventCount(), 0u);
}

void ExportsTest::termTwiceIsSafe()
{
    KPerformanceMonitor *controller = KPerformanceMonitor::instance();
    controller->term(); // no thread object: nothing to do
    QCOMPARE(controller->start(monitoringStart), 0);
    QPointer<ProcessPerformanceMonitor> thread = controller->monitorThreadForTesting();
    controller->term();
    QVERIFY(thread.isNull());
    QVERIFY(controller->monitorThreadForTesting() == nullptr);
    controller->term();
    QVERIFY(controller->monitorThreadForTesting() == nullptr);
}

void ExportsTest::quitReachesTerm()
{
    QCOMPARE(accept(monitoringStart), 99);
    QPointer<ProcessPerformanceMonitor> thread = KPerformanceMonitor::instance()->monitorThreadForTesting();
    QVERIFY(!thread.isNull());
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec(); // aboutToQuit is emitted as the loop ends
    QVERIFY(thread.isNull());
    QVERIFY(KPerformanceMonitor::instance()->monitorThreadForTesting() == nullptr);
}

// A callback that throws must neither leave the export nor turn a handled
// message into "nothing was done": a transfer has stopped monitoring by then.
void ExportsTest::throwingCallbackStillAnswersHandled_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("endsMonitoring");
    QTest::newRow("query") << "ZynHost:QueryUpgrade" << false;
    QTest::newRow("upgrade") << "ZynHost:DoUpgrade" << true;
    QTest::newRow("state transfer") << "ZynHost:DoStateTransfer" << true;
}

void ExportsTest::throwingCallbackStillAnswersHandled()
{
    QFETCH(QString, message);
    QFETCH(bool, endsMonitoring);
    QCOMPARE(accept(monitoringStart), 99);
    QPointer<ProcessPerformanceMonitor> thread = KPerformanceMonitor::instance()->monitorThreadForTesting();
    QVERIFY(!thread.isNull());

    ThrowingCallback callback;
    QCOMPARE(accept(message, &callback), 99);
    QCOMPARE(thread.isNull(), endsMonitoring);
}

// The quit handler stops the thread on one thread while a "Do" message
// arrives on another: the message must not be answered (the host may unload
// the library then) until the thread object the other caller took is gone.
void ExportsTest::transferWaitsForAStopInProgress()
{
    QCOMPARE(accept(monitoringStart), 99);
    KPerformanceMonitor *controller = KPerformanceMonitor::instance();
    WatchingCallback callback(controller->monitorThreadForTesting());
    QVERIFY(!callback.watchedThread.isNull());

    KPerformanceMonitor::setShutdownHook(&pausingShutdown);
    std::thread quitting([controller] { controller->term(); });
    const bool entered = shutdownEntered.tryAcquire(1, hangGuardMs);
    KPerformanceMonitor::setShutdownHook(nullptr);
    std::atomic<int> result{0};
    std::thread transfer([&result, &callback] { result = accept(QStringLiteral("ZynHost:DoUpgrade"), &callback); });
    QThread::msleep(100);
    const int answeredDuringStop = callback.calls;
    shutdownRelease.release();
    quitting.join();
    transfer.join();

    QVERIFY(entered);
    QCOMPARE(answeredDuringStop, 0);
    QCOMPARE(result.load(), 99);
    QCOMPARE(callback.calls.load(), 1);
    QVERIFY(!callback.watchedAlive);
}

// A "Do" message on one host thread is ending the thread object while a
// start comes on another: the start must not make a second thread object
// (whose start replaces the settings the first one's loop may still read)
// before the first is gone. It waits; when the stop outlasts the wait's
// bound it answers "already running" and starts nothing.
void ExportsTest::startWaitsForTheStopOfThePreviousThread_data()
{
    QTest::addColumn<bool>("stopOutlastsBound");
    QTest::newRow("stop ends within the bound") << false;
    QTest::newRow("stop outlasts the bound") << true;
}

void ExportsTest::startWaitsForTheStopOfThePreviousThread()
{
    QFETCH(bool, stopOutlastsBound);
    QCOMPARE(accept(monitoringStart), 99);
    KPerformanceMonitor *controller = KPerformanceMonitor::instance();
    QPointer<ProcessPerformanceMonitor> first = controller->monitorThreadForTesting();
    QVERIFY(!first.isNull());

    KPerformanceMonitor::setShutdownHook(&pausingShutdown);
    std::thread transfer([] { accept(QStringLiteral("ZynHost:DoUpgrade")); });
    const bool entered = shutdownEntered.tryAcquire(1, hangGuardMs);
    KPerformanceMonitor::setShutdownHook(nullptr);
    std::atomic<int> answer{-1};
    std::thread starting([&answer, controller] { answer = controller->start(monitoringStart); });
    bool secondWhileFirstLived = false;
    for (int i = 0; i < 20 && answer.load() < 0; ++i) {
        QThread::msleep(10);
        ProcessPerformanceMonitor *seen = controller->monitorThreadForTesting();
        secondWhileFirstLived = secondWhileFirstLived || (seen && seen != first.data() && !first.isNull());
    }
    if (stopOutlastsBound)
        starting.join(); // the stop is held until the start has answered
    shutdownRelease.release();
    if (!stopOutlastsBound)
        starting.join();
    transfer.join();

    QVERIFY(entered);
    QVERIFY2(!secondWhileFirstLived, "a second thread object was made while the first was being stopped");
    QVERIFY(first.isNull());
    if (stopOutlastsBound) {
        QCOMPARE(answer.load(), 2);
        QVERIFY(controller->monitorThreadForTesting() == nullptr);
    } else {
        QCOMPARE(answer.load(), 0);
        ProcessPerformanceMonitor *second = controller->monitorThreadForTesting();
        QVERIFY(second);
        QVERIFY(second->isRunning());
    }
}

// An exception in the quit slot (an allocation failure while stopping) must
// not leave QCoreApplication::exec() into the host's main, and the thread
// object must stay where a later stop ends it.
void ExportsTest::failureInQuitSlotStaysInsideAndKeepsThread()
{
    QCOMPARE(accept(monitoringStart), 99);
    KPerformanceMonitor *controller = KPerformanceMonitor::instance();
    QPointer<ProcessPerformanceMonitor> thread = controller->monitorThreadForTesting();
    QVERIFY(!thread.isNull());

    KPerformanceMonitor::setShutdownHook(&throwingShutdown);
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    bool escaped = false;
    try {
        QCoreApplication::exec();
    } catch (...) {
        escaped = true;
    }
    KPerformanceMonitor::setShutdownHook(nullptr);
    QVERIFY2(!escaped, "the exception left QCoreApplication::exec()");
    QVERIFY(!thread.isNull());
    QCOMPARE(controller->monitorThreadForTesting(), thread.data());
    controller->term();
    QVERIFY(thread.isNull());
}

// A pass stuck past the stop's bound: the thread is never ended by force.
// The "Do" is not taken (100, no done()) while it still runs, a start
// answers "already running", and once the pass has ended by itself the next
// "Do" is handled. The old code forced the thread down (QThread::terminate)
// and answered 99.
void ExportsTest::transferNotTakenWhileMonitorStillRuns()
{
    KPerformanceMonitor *controller = KPerformanceMonitor::instance();
    ProcessPerformanceMonitor::setPassHookForTesting(&stuckPass);
    QCOMPARE(controller->start(monitoringStart), 0);
    QPointer<ProcessPerformanceMonitor> thread = controller->monitorThreadForTesting();
    const bool entered = passEntered.tryAcquire(1, hangGuardMs);
    ProcessPerformanceMonitor::setPassHookForTesting(nullptr);
    QVERIFY(entered);

    RecordingCallback refused;
    const int answer = accept(QStringLiteral("ZynHost:DoUpgrade"), &refused);
    const bool stillRunning = !thread.isNull() && thread->isRunning();
    const int startAnswer = controller->start(monitoringStart);
    passRelease.release();
    QCOMPARE(answer, 100);
    QCOMPARE(refused.calls, 0);
    QVERIFY(stillRunning);
    QCOMPARE(startAnswer, 2);

    QVERIFY(!thread.isNull());
    QVERIFY(thread->wait(hangGuardMs)); // told to stop, it ends by itself
    RecordingCallback handled;
    QCOMPARE(accept(QStringLiteral("ZynHost:DoUpgrade"), &handled), 99);
    QCOMPARE(handled.calls, 1);
    QVERIFY(thread.isNull());
}

// A "Do" while a start on another host thread is still in its first steps
// (longer than any stopper waits): the "Do" is answered, and the start it
// overtook starts nothing, so no monitor thread runs after the host was told
// it stopped. The old code let the stopper give up after 2.5 s, answered 99,
// and the start then set the monitor going.
void ExportsTest::transferDuringSlowStartLeavesNothingRunning()
{
    KPerformanceMonitor *controller = KPerformanceMonitor::instance();
    KPerformanceMonitor::setStartHook(&slowStartSteps);
    std::atomic<int> startAnswer{-1};
    std::thread starting([&startAnswer] { startAnswer = accept(monitoringStart); });
    const bool preparing = startPreparing.tryAcquire(1, hangGuardMs);
    KPerformanceMonitor::setStartHook(nullptr);
    RecordingCallback callback;
    const int answer = accept(QStringLiteral("ZynHost:DoUpgrade"), &callback);
    starting.join();
    QVERIFY(preparing);
    QCOMPARE(answer, 99);
    QCOMPARE(callback.calls, 1);
    QCOMPARE(startAnswer.load(), 99);
    ProcessPerformanceMonitor *thread = controller->monitorThreadForTesting();
    QVERIFY2(!thread || !thread->isRunning(), "monitoring runs after the \"Do\" was answered");
}

// EntryPoint in a process that has an application object, on its thread or
// another: no second application object (it would replace the host's, whose
// quit() would then end the library's loop), an answer at once (-1), nothing
// started. The old code made a second QCoreApplication and ran its loop.
void ExportsTest::entryPointMakesNoSecondApplication_data()
{
    QTest::addColumn<bool>("fromWorker");
    QTest::newRow("application's thread") << false;
    QTest::newRow("host worker") << true;
}

void ExportsTest::entryPointMakesNoSecondApplication()
{
    QFETCH(bool, fromWorker);
    QCoreApplication *app = QCoreApplication::instance();
    std::atomic<int> answer{0};
    std::atomic<bool> returned{false};
    const QString commandLine = monitoringStart;
    auto call = [&] {
        answer = EntryPoint(nullptr, nullptr, reinterpret_cast<const wchar_t *>(commandLine.utf16()), nullptr);
        returned = true;
    };
    if (fromWorker) {
        std::thread worker(call);
        for (int i = 0; i < 500 && !returned.load(); ++i)
            QThread::msleep(10);
        if (!returned.load()) {
            // The old code's loop runs on that worker: the process cannot
            // go on cleanly.
            qFatal("EntryPoint on a host worker did not return within 5 s");
        }
        worker.join();
    } else {
        call();
    }
    QCOMPARE(answer.load(), -1);
    QCOMPARE(QCoreApplication::instance(), app);
    QVERIFY(KPerformanceMonitor::instance()->monitorThreadForTesting() == nullptr);
}

// The exports' first call routes a failed handle close (a value that names
// nothing) to the suite's log: one line for the first, none for the next.
void ExportsTest::firstFailedHandleCloseIsLogged()
{
    TestEnv env;
    StopMonitoring(); // an export: the route is set by then, whichever call came first
    const unsigned long before = failedHandleCloses();
    KKernelHandle(reinterpret_cast<void *>(0x7ffffff0)).reset();
    KKernelHandle(reinterpret_cast<void *>(0x7fffffe0)).reset();
    QCOMPARE(failedHandleCloses(), before + 2);
    QStringList lines;
    for (const QString &message : JournalReader(env.journalDir()).logMessages())
        if (message.contains(QLatin1String("failed to close")))
            lines << message;
    QCOMPARE(lines, QStringList{QStringLiteral("handle 0x7ffffff0 failed to close (error 6); later failures are "
                                              "counted, not logged")});
}

QTEST_GUILESS_MAIN(ExportsTest)
#include "tst_exports.moc"
