// The thread object's lifecycle: the wakeable pause between passes, the
// stop request with the exit record, the monitoring start with its argument
// groups, the exit helper, and the diagnostic log behind logWarning.
#include "monitor/processperformancemonitor.h"

#include <QtTest>

#include "base/diagnosticlog.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

#include <windows.h>

#include <atomic>
#include <functional>

namespace {

// Far longer than any test may take: a pause that returns proves the wake.
const int longPauseMs = 10 * 60 * 1000;
// Hang guard for waits on threads; a healthy run needs a fraction of it.
const int hangGuardMs = 30000;

// A thread object whose body only pauses until it is stopped, so the
// lifecycle is tested without the monitoring loop's own work.
class ParkedMonitor : public ProcessPerformanceMonitor
{
protected:
    void run() override
    {
        // A stop request clears running() and wakes the pause, so the loop ends promptly and does
        // not sit out the rest of its second.
        while (running())
            pauseBetweenPasses(1000);
    }
};

// Tells whether the thread ended by itself within the guard. Terminating is the last resort for a
// hung one: destroying a QThread that still runs would abort the program and hide the results of
// the other tests.
bool finishesOnItsOwn(QThread *worker)
{
    if (worker->wait(hangGuardMs))
        return true;
    worker->terminate();
    worker->wait(hangGuardMs);
    return false;
}

// Runs fn on a thread of its own, calls poke once it is running, and tells
// whether fn returned within the guard.
bool returnsAfter(const std::function<void()> &fn, const std::function<void()> &poke = {})
{
    // QThread::create leaves ownership with the caller. The scoped pointer deletes the thread
    // object only after finishesOnItsOwn has waited for it.
    QScopedPointer<QThread> worker(QThread::create(fn));
    worker->start();
    if (poke) {
        QTest::qWait(100); // let the worker reach its wait; a stop before it is fine too
        poke();
    }
    return finishesOnItsOwn(worker.data());
}

// The caller passes the name already in lower case; the key is built from it as given.
QString exitRecordKey(const QString &lowerApp)
{
    return QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\%1\\ExceptExitInfo").arg(lowerApp);
}

QString ownExitRecord()
{
    // The record's name carries the process id, so several processes can keep records side by side
    // under one key.
    return QStringLiteral("ICExceptExitInfo-%1").arg(GetCurrentProcessId());
}

void stopAndJoin(ProcessPerformanceMonitor &monitor)
{
    // The monitor is usually a local of the test and must not be destroyed while its thread runs,
    // so a test that started it calls this before leaving. A failed check here returns only from
    // this helper, not from the calling test.
    monitor.requestStop(false);
    QVERIFY(finishesOnItsOwn(&monitor));
}

} // namespace

// Qt Test calls init and cleanup around each data row, so every row starts with a cleared registry
// and the original application name, even after a failed one.
class MonitorThreadTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pauseReturnsAtOnceWhenNotRunning();
    void pauseEndsOnStopRequest_data();
    void pauseEndsOnStopRequest();
    void pauseKeepsItsInterval_data();
    void pauseKeepsItsInterval();
    void stopRequestRemovesExitRecord_data();
    void stopRequestRemovesExitRecord();
    void startMonitoring_data();
    void startMonitoring();
    void secondStartWhileRunningReturns2();
    void restartAfterStopReusesObject();
    void applicationTypeKeptAcrossStarts();
    void exitHelperEndsEventLoopWithExitCode();
    void registeredUnderItsOwnName();
    void writeLogReachesSuiteLog();
    void logWarningOnlyWhenEnabled_data();
    void logWarningOnlyWhenEnabled();

private:
    QString m_originalName;
};

void MonitorThreadTest::initTestCase()
{
    // The application name belongs to the whole process and many tests change it, so it is saved
    // once, before any of them runs.
    m_originalName = QCoreApplication::applicationName();
}

void MonitorThreadTest::init()
{
    TestEnv::clearRegistry();
}

void MonitorThreadTest::cleanup()
{
    QCoreApplication::setApplicationName(m_originalName);
    TestEnv::clearRegistry();
}

void MonitorThreadTest::pauseReturnsAtOnceWhenNotRunning()
{
    ProcessPerformanceMonitor monitor;
    // An object that was neither armed nor started is not running, so its pause must not wait at
    // all. If it did, the ten minutes would run into the 30 second guard.
    QVERIFY(!monitor.running());
    QVERIFY(returnsAfter([&monitor] { monitor.pauseBetweenPasses(longPauseMs); }));
}

void MonitorThreadTest::pauseEndsOnStopRequest_data()
{
    QTest::addColumn<bool>("clearExitRecord");
    QTest::newRow("stop") << false;
    QTest::newRow("term's stop") << true;
}

void MonitorThreadTest::pauseEndsOnStopRequest()
{
    QFETCH(bool, clearExitRecord);
    ProcessPerformanceMonitor monitor;
    // Arming marks the object as running without starting its thread. The pause is then called
    // from a worker of the test, and the stop comes from this thread.
    monitor.arm();
    // The stop may arrive before the pause begins or in the middle of it. In the first case the
    // pause must notice that the object is no longer running, in the second it must be woken.
    QVERIFY(returnsAfter([&monitor] { monitor.pauseBetweenPasses(longPauseMs); },
                         [&monitor, clearExitRecord] { monitor.requestStop(clearExitRecord); }));
    QVERIFY(!monitor.running());
}

// Processor time of the thread, kernel and user together, or -1 if it cannot be read. FILETIME
// counts units of 100 ns, so 40000 of them divided by 1e4 are 4 ms.
double threadMilliseconds(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return -1;
    auto value = [](const FILETIME &t) { return double((quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4; };
    return value(kernel) + value(user);
}

// Without a stop the pause lasts its whole interval, by the counter the
// loop's passes are timed with, and it waits rather than spins: its thread
// uses a small part of what a spinning thread got over the same span in
// the same run (judged against that, not against a whole core, which a busy
// machine does not give).
void MonitorThreadTest::pauseKeepsItsInterval_data()
{
    QTest::addColumn<int>("ms");
    QTest::newRow("a short test interval") << 20;
    QTest::newRow("a third of a second") << 300;
    QTest::newRow("the loop's second") << 1000;
}

void MonitorThreadTest::pauseKeepsItsInterval()
{
    QFETCH(int, ms);
    ProcessPerformanceMonitor monitor;
    monitor.arm();
    // The spinner runs until the pausing thread clears this flag, so both are measured over much
    // the same span and under the same load.
    std::atomic<bool> spin{true};
    std::atomic<double> pauserMs{-1}, spinnerMs{-1}; // processor time of each over the pause
    QElapsedTimer clock;
    // A plain variable is enough here, because it is read only after the thread that writes it has
    // been waited for.
    qint64 pausedNs = -1;
    QScopedPointer<QThread> spinner(QThread::create([&] {
        const double before = threadMilliseconds(GetCurrentThread());
        volatile quint64 sink = 0;
        while (spin.load())
            sink = sink + 1;
        spinnerMs = threadMilliseconds(GetCurrentThread()) - before;
    }));
    QScopedPointer<QThread> pauser(QThread::create([&] {
        // Each thread measures itself: the handle from GetCurrentThread means the calling thread,
        // so the reading cannot be taken from outside with it.
        const double before = threadMilliseconds(GetCurrentThread());
        clock.start();
        monitor.pauseBetweenPasses(ms);
        pausedNs = clock.nsecsElapsed();
        pauserMs = threadMilliseconds(GetCurrentThread()) - before;
        spin = false;
    }));
    spinner->start();
    pauser->start();
    QVERIFY(finishesOnItsOwn(pauser.data()));
    QVERIFY(finishesOnItsOwn(spinner.data()));
    // Still running means that the pause ended because its time was up, not because something
    // stopped it.
    QVERIFY(monitor.running());
    // Only a lower bound is checked. A busy machine may wake the thread late, but it must not come
    // back early: a pause of 20 ms has to last at least 20000000 ns.
    QVERIFY2(pausedNs >= qint64(ms) * 1000000,
             qPrintable(QStringLiteral("a pause of %1 ms returned after %2 ms").arg(ms).arg(pausedNs / 1e6)));
    // Thread clocks can advance in coarse steps, so the processor time used in 20 or 300 ms is too
    // small to compare reliably. Only the row of a full second judges it.
    if (ms >= 1000) {
        QVERIFY2(spinnerMs.load() >= 20,
                 qPrintable(QStringLiteral("the spinning thread got only %1 ms").arg(spinnerMs.load())));
        // If the spinner got 900 ms, for example, the pause may use less than 90 ms.
        QVERIFY2(pauserMs.load() * 10 < spinnerMs.load(),
                 qPrintable(QStringLiteral("the pause used %1 ms of processor time, a spinning thread %2 ms")
                                .arg(pauserMs.load())
                                .arg(spinnerMs.load())));
    }
}

void MonitorThreadTest::stopRequestRemovesExitRecord_data()
{
    QTest::addColumn<QString>("appName");
    QTest::addColumn<bool>("clearExitRecord");
    QTest::addColumn<bool>("removed");

    QTest::newRow("zyn") << "zyn" << true << true;
    // The key is written in lower case while the application reports its name in capitals, so
    // finding the record requires the name to be lowered first.
    QTest::newRow("Zyn in upper case") << "ZYN" << true << true;
    QTest::newRow("zyncalc") << "zyncalc" << true << true;
    QTest::newRow("zynshow") << "zynshow" << true << true;
    QTest::newRow("pictor keeps it") << "pictor" << true << false;
    // The name begins like one of the applications whose record is removed, but only whole names
    // count.
    QTest::newRow("zynoffice keeps it") << "zynoffice" << true << false;
    QTest::newRow("plain stop keeps it") << "zyn" << false << false;
}

void MonitorThreadTest::stopRequestRemovesExitRecord()
{
    QFETCH(QString, appName);
    QFETCH(bool, clearExitRecord);
    QFETCH(bool, removed);

    const QString key = exitRecordKey(appName.toLower());
    // A second record under the same key, for another process id, shows that only this process's
    // own entry is deleted and not the whole key.
    const QString otherProcess = QStringLiteral("ICExceptExitInfo-%1").arg(GetCurrentProcessId() + 4);
    TestEnv::setRegistryValue(key, ownExitRecord(), QStringLiteral("crashinfo"));
    TestEnv::setRegistryValue(key, otherProcess, QStringLiteral("crashinfo"));
    QCoreApplication::setApplicationName(appName);

    ProcessPerformanceMonitor monitor;
    // The thread is never started, so the record must be gone by the time requestStop returns; no
    // monitoring loop is there to remove it.
    monitor.arm();
    monitor.requestStop(clearExitRecord);

    QVERIFY(!monitor.running());
    QCOMPARE(TestEnv::registryValue(key, ownExitRecord()).isValid(), !removed);
    QCOMPARE(TestEnv::registryValue(key, otherProcess).toString(), QStringLiteral("crashinfo"));
}

void MonitorThreadTest::startMonitoring_data()
{
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("appType");
    QTest::addColumn<QStringList>("options"); // name=value pairs the parser must hold

    // An expected pair with nothing after the equals sign means that the option is present with an
    // empty value.
    QTest::newRow("own group") << "zyn" << "zyn.exe zyn!/qmxlog" << 0 << "zyn" << QStringList{"qmxlog="};
    QTest::newRow("no group for it") << "zyn" << "zyn.exe pictor!/a" << 1 << "zyn" << QStringList{};
    QTest::newRow("empty command line") << "zyn" << "" << 1 << "zyn" << QStringList{};
    // The application is named pictor, but the ashost option makes the object look for the zyncalc
    // group. Without it no group would match and the result would be 1.
    QTest::newRow("ashost overrides the name") << "pictor" << "x.exe /ashost=zyncalc zyncalc!/b=2" << 0 << "zyncalc"
                                               << QStringList{"ashost=zyncalc", "b=2"};
    // The option x stands both on the whole line and in the group. The group's 2 replaces the
    // line's 1, while the row below shows that options without a rival are kept from both.
    QTest::newRow("group wins over whole line") << "zyn" << "zyn.exe /x=1 zyn!/x=2" << 0 << "zyn"
                                                << QStringList{"x=2"};
    QTest::newRow("whole line options kept") << "zyn" << "zyn.exe /w=1 zyn!/g=2" << 0 << "zyn"
                                             << QStringList{"w=1", "g=2"};
    QTest::newRow("common serves a core type") << "zynshow" << "p common!/c=1" << 0 << "zynshow"
                                               << QStringList{"c=1"};
    QTest::newRow("common not for zynoffice") << "zynoffice" << "p common!/c=1" << 1 << "zynoffice" << QStringList{};
    // An unknown application gets an empty type, and neither the common group nor another
    // application's group is used for it.
    QTest::newRow("unknown application") << "notepad" << "p common!/c=1 zyn!/d" << 1 << "" << QStringList{};
}

void MonitorThreadTest::startMonitoring()
{
    QFETCH(QString, appName);
    QFETCH(QString, commandLine);
    QFETCH(int, result);
    QFETCH(QString, appType);
    QFETCH(QStringList, options);

    QCoreApplication::setApplicationName(appName);
    ParkedMonitor monitor;
    KMonitorTestPeer peer(monitor);
    // The counters start at 7 so that both outcomes show: a successful start must bring them to 0,
    // and a refused one must leave them as they are.
    peer.responseEventCount() = 7;
    peer.lagEventCount() = 7;
    peer.overLimitEventCount() = 7;
    peer.dumpCount() = 7;

    QCOMPARE(monitor.startMonitoring(commandLine), result);
    QCOMPARE(peer.run().appType, appType);
    for (const QString &pair : options) {
        // The pair is split at the equals sign. Presence is checked apart from the value, since an
        // absent option might also read as an empty one.
        const QString name = pair.section(QLatin1Char('='), 0, 0);
        QVERIFY2(peer.run().parser.contains(name), qPrintable(name));
        QCOMPARE(peer.run().parser.value(name), pair.section(QLatin1Char('='), 1));
    }
    if (result != 0) {
        QVERIFY(!monitor.running());
        QVERIFY(!monitor.isRunning());
        QCOMPARE(peer.responseEventCount(), 7u); // nothing of the run was touched
        return;
    }
    QVERIFY(monitor.running());
    // The thread that calls startMonitoring is recorded as the UI thread, so the call has to come
    // from the thread that is to be watched.
    QCOMPARE(peer.run().uiThreadId, quint32(GetCurrentThreadId()));
    QCOMPARE(peer.responseEventCount(), 0u);
    QCOMPARE(peer.lagEventCount(), 0u);
    QCOMPARE(peer.overLimitEventCount(), 0u);
    QCOMPARE(peer.dumpCount(), 0u);
    stopAndJoin(monitor);
}

void MonitorThreadTest::secondStartWhileRunningReturns2()
{
    QCoreApplication::setApplicationName(QStringLiteral("zyn"));
    ParkedMonitor monitor;
    QCOMPARE(monitor.startMonitoring(QStringLiteral("zyn.exe zyn!/a=1")), 0);
    QVERIFY(monitor.isRunning());
    // The new command line is valid and has a group for this application, so 2 can only mean that
    // the loop is already running.
    QCOMPARE(monitor.startMonitoring(QStringLiteral("zyn.exe zyn!\"/a=2 /b\"")), 2);
    // The running loop's options were not re-read.
    const KMonitorTestPeer peer(monitor);
    QCOMPARE(peer.run().parser.value(QStringLiteral("a")), QStringLiteral("1"));
    QVERIFY(!peer.run().parser.contains(QStringLiteral("b")));
    stopAndJoin(monitor);
}

void MonitorThreadTest::restartAfterStopReusesObject()
{
    QCoreApplication::setApplicationName(QStringLiteral("zyn"));
    ParkedMonitor monitor;
    QCOMPARE(monitor.startMonitoring(QStringLiteral("zyn.exe zyn!/a=1")), 0);
    stopAndJoin(monitor);
    KMonitorTestPeer peer(monitor);
    // The counters are changed between the runs to stand for events of the first one; the second
    // start must clear them.
    peer.responseEventCount() = 3;
    peer.dumpCount() = 2;

    QCOMPARE(monitor.startMonitoring(QStringLiteral("zyn.exe zyn!/b=2")), 0);
    // The parser holds only the second line's options. If the old ones were kept, a setting
    // dropped from the command line would stay in force.
    QVERIFY(!peer.run().parser.contains(QStringLiteral("a")));
    QCOMPARE(peer.run().parser.value(QStringLiteral("b")), QStringLiteral("2"));
    QCOMPARE(peer.responseEventCount(), 0u);
    QCOMPARE(peer.dumpCount(), 0u);
    stopAndJoin(monitor);
}

void MonitorThreadTest::applicationTypeKeptAcrossStarts()
{
    QCoreApplication::setApplicationName(QStringLiteral("zyn"));
    ParkedMonitor monitor;
    const KMonitorTestPeer peer(monitor);
    QCOMPARE(monitor.startMonitoring(QStringLiteral("p zyn!/a")), 0);
    QCOMPARE(peer.run().appType, QStringLiteral("zyn"));
    stopAndJoin(monitor);

    // Changing the name alone does not change the type. The object still answers to the zyn group,
    // so the start succeeds with 0; a fresh object named pictor would find no group in this line.
    QCoreApplication::setApplicationName(QStringLiteral("pictor"));
    QCOMPARE(monitor.startMonitoring(QStringLiteral("p zyn!/a")), 0);
    QCOMPARE(peer.run().appType, QStringLiteral("zyn"));
    stopAndJoin(monitor);

    // An ashost option does replace the type that was kept from the earlier starts.
    QCOMPARE(monitor.startMonitoring(QStringLiteral("p /ashost=pictor pictor!/a")), 0);
    QCOMPARE(peer.run().appType, QStringLiteral("pictor"));
    stopAndJoin(monitor);
}

void MonitorThreadTest::exitHelperEndsEventLoopWithExitCode()
{
    ProcessPerformanceMonitor monitor;
    KMonitorTestPeer(monitor).setExitCode(103);
    // Scheduled by name, as the restart helper does.
    QTimer::singleShot(0, &monitor, SLOT(exitHelper()));
    // The timer fires only once the event loop runs, so the loop is entered before the helper ends
    // it. exec returns the code stored above, which shows that the helper passes it on.
    QCOMPARE(QCoreApplication::exec(), 103);
}

void MonitorThreadTest::registeredUnderItsOwnName()
{
    ProcessPerformanceMonitor monitor;
    QVERIFY(monitor.qt_metacast("ProcessPerformanceMonitor") != nullptr);
    const QMetaObject *meta = monitor.metaObject();
    QCOMPARE(QLatin1String(meta->className()), QLatin1String("ProcessPerformanceMonitor"));
    // Scheduling by name depends on this exact signature. Renaming the helper or no longer
    // declaring it a slot would still compile but fail at run time.
    const int slot = meta->indexOfSlot("exitHelper()");
    QVERIFY(slot >= 0);
    // A protected slot cannot be called directly from outside the class, yet Qt can still invoke
    // it by name, as the timer does.
    QCOMPARE(meta->method(slot).access(), QMetaMethod::Protected);
}

void MonitorThreadTest::writeLogReachesSuiteLog()
{
    TestEnv env; // the framework directory is the stand-in's own folder
    writeLog(QStringLiteral("Info"), QStringLiteral("lagscout"), QStringLiteral("Start lagscout"));
    const QList<QJsonObject> lines = JournalReader(env.journalDir()).records(QStringLiteral("qmxlite"), QStringLiteral("log"));
    QCOMPARE(lines.size(), 1);
    const QJsonObject args = lines[0].value("args").toObject();
    QCOMPARE(args.value("level").toString(), QStringLiteral("Info"));
    QCOMPARE(args.value("category").toString(), QStringLiteral("lagscout"));
    QCOMPARE(args.value("message").toString(), QStringLiteral("Start lagscout"));
}

void MonitorThreadTest::logWarningOnlyWhenEnabled_data()
{
    QTest::addColumn<bool>("logEnabled");
    QTest::newRow("qmxlog given") << true;
    QTest::newRow("qmxlog absent") << false;
}

void MonitorThreadTest::logWarningOnlyWhenEnabled()
{
    QFETCH(bool, logEnabled);
    TestEnv env;
    ProcessPerformanceMonitor monitor;
    // The run is put in place directly, without starting the monitor, so the log switch is the
    // only thing that differs between the two rows.
    KMonitorRun run;
    run.logEnabled = logEnabled;
    KMonitorTestPeer(monitor).setRun(run);
    // The accented letter checks that the text reaches the log without being damaged by a
    // conversion on the way.
    monitor.logWarning(QStringLiteral("never restarted \u00e9"));
    const QList<QJsonObject> lines = JournalReader(env.journalDir()).records(QStringLiteral("qmxlite"), QStringLiteral("log"));
    QCOMPARE(lines.size(), logEnabled ? 1 : 0);
    if (logEnabled) {
        const QJsonObject args = lines[0].value("args").toObject();
        QCOMPARE(args.value("level").toString(), QStringLiteral("Warning"));
        QCOMPARE(args.value("category").toString(), QStringLiteral("lagscout"));
        QCOMPARE(args.value("message").toString(), QStringLiteral("never restarted \u00e9"));
    }
}

QTEST_GUILESS_MAIN(MonitorThreadTest)
#include "tst_monitorthread.moc"
