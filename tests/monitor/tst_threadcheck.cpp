// The monitor-thread check in the build that ships: which callers it takes
// for the monitor thread before, during and after a run, and what a wrong
// caller leaves behind: counted lines in the suite's log, and a monitor that
// goes on running.
#include "monitor/processperformancemonitor.h"

#include <QtTest>

#include "monitor/monitorrun.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

#include <windows.h>

#include <atomic>
#include <functional>

namespace {

const int hangGuardMs = 30000;

std::atomic<int> passes{0};
std::atomic<quint32> passThread{0};

void countPass()
{
    passThread = GetCurrentThreadId();
    ++passes;
}

void onAnotherThread(const std::function<void()> &fn)
{
    QScopedPointer<QThread> worker(QThread::create(fn));
    worker->start();
    QVERIFY(worker->wait(hangGuardMs));
}

// A monitor-thread operation that changes nothing without properties.
void callOperation(ProcessPerformanceMonitor &monitor, int times)
{
    for (int i = 0; i < times; ++i)
        monitor.evaluateAverages();
}

const QString lineForm = QStringLiteral("^thread check: monitor-thread operation called on thread %1, bound to thread %2, "
                                        "from \\S+\\+0x[0-9a-f]+ \\(miss %3\\)$");

// Starts a run of the probe with this thread as its UI thread, passes ten
// milliseconds apart.
bool startWithProbe(ProcessPerformanceMonitor &monitor)
{
    KMonitorRun run;
    if (!run.parser.parse(QStringLiteral("x /PRESPONSE_TIME"), true))
        return false;
    run.uiThreadId = GetCurrentThreadId();
    KMonitorTestPeer peer(monitor);
    peer.setRun(run);
    peer.setPassIntervalMs(10);
    monitor.arm();
    monitor.start();
    return true;
}

} // namespace

class ThreadCheckTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void neverStartedObject_data();
    void neverStartedObject();
    void wrongThreadOnRunningMonitor_data();
    void wrongThreadOnRunningMonitor();
    void afterTheRunNoThreadButTheDeadOneHolds();
};

void ThreadCheckTest::init()
{
    TestEnv::clearRegistry();
    passes = 0;
    ProcessPerformanceMonitor::setPassHookForTesting(countPass);
}

void ThreadCheckTest::cleanup()
{
    ProcessPerformanceMonitor::setPassHookForTesting(nullptr);
    TestEnv::clearRegistry();
}

// Before any run the object is its maker's: the maker's calls are legal, a
// call from any other thread is a miss.
void ThreadCheckTest::neverStartedObject_data()
{
    QTest::addColumn<bool>("fromMaker");
    QTest::newRow("the thread that made it") << true;
    QTest::newRow("another thread") << false;
}

void ThreadCheckTest::neverStartedObject()
{
    QFETCH(bool, fromMaker);
    TestEnv env;
    ProcessPerformanceMonitor monitor;
    quint32 caller = GetCurrentThreadId();
    if (fromMaker) {
        callOperation(monitor, 1);
    } else {
        onAnotherThread([&] {
            caller = GetCurrentThreadId();
            callOperation(monitor, 1);
        });
    }
    JournalReader journal(env.journalDir());
    journal.expectThreadMisses();
    const QStringList lines = journal.threadMissLines();
    if (fromMaker) {
        QCOMPARE(lines, QStringList());
        return;
    }
    QCOMPARE(lines.size(), 1);
    QVERIFY2(QRegularExpression(lineForm.arg(caller).arg(GetCurrentThreadId()).arg(1)).match(lines[0]).hasMatch(),
             qPrintable(lines[0]));
}

// The test's thread calls an operation of a running monitor: one counted
// line at the first miss and at every power of two, the monitor's own passes
// write none, and the monitor goes on with its passes until it is stopped.
void ThreadCheckTest::wrongThreadOnRunningMonitor_data()
{
    QTest::addColumn<int>("calls");
    QTest::addColumn<QList<int>>("counted");
    QTest::newRow("one call") << 1 << QList<int>{1};
    QTest::newRow("five calls") << 5 << QList<int>{1, 2, 4};
    QTest::newRow("forty calls") << 40 << QList<int>{1, 2, 4, 8, 16, 32};
}

void ThreadCheckTest::wrongThreadOnRunningMonitor()
{
    QFETCH(int, calls);
    QFETCH(QList<int>, counted);
    TestEnv env;
    ProcessPerformanceMonitor monitor;
    QVERIFY(startWithProbe(monitor));
    struct StopAtEnd {
        ProcessPerformanceMonitor &monitor;
        ~StopAtEnd()
        {
            monitor.requestStop(false);
            monitor.wait(hangGuardMs);
        }
    } stopAtEnd{monitor};
    QTRY_VERIFY_WITH_TIMEOUT(passes.load() >= 3, hangGuardMs); // a guard, not a bound
    QCOMPARE(JournalReader(env.journalDir()).threadMissLines(), QStringList()); // its own passes are legal

    callOperation(monitor, calls);
    const int passesAtMiss = passes.load();
    QTRY_VERIFY_WITH_TIMEOUT(passes.load() >= passesAtMiss + 3, hangGuardMs);
    QVERIFY(monitor.isRunning());

    JournalReader journal(env.journalDir());
    journal.expectThreadMisses();
    const QStringList lines = journal.threadMissLines();
    QCOMPARE(lines.size(), counted.size());
    for (int i = 0; i < lines.size(); ++i) {
        const QString form = lineForm.arg(GetCurrentThreadId()).arg(passThread.load()).arg(counted[i]);
        QVERIFY2(QRegularExpression(form).match(lines[i]).hasMatch(), qPrintable(lines[i]));
    }
    monitor.requestStop(false);
    QVERIFY(monitor.wait(hangGuardMs));
}

// Once the run has ended its data is no thread's to use: the thread that
// made the object is a miss, as any other is.
void ThreadCheckTest::afterTheRunNoThreadButTheDeadOneHolds()
{
    TestEnv env;
    ProcessPerformanceMonitor monitor;
    QVERIFY(startWithProbe(monitor));
    QTRY_VERIFY_WITH_TIMEOUT(passes.load() >= 1, hangGuardMs);
    monitor.requestStop(false);
    QVERIFY(monitor.wait(hangGuardMs));

    callOperation(monitor, 1);
    JournalReader journal(env.journalDir());
    journal.expectThreadMisses();
    const QStringList lines = journal.threadMissLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(QRegularExpression(lineForm.arg(GetCurrentThreadId()).arg(passThread.load()).arg(1)).match(lines[0]).hasMatch(),
             qPrintable(lines[0]));
}

QTEST_GUILESS_MAIN(ThreadCheckTest)
#include "tst_threadcheck.moc"
