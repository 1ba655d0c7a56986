// The library in real processes under Wine: host messages through the
// exports of lagscout.dll loaded by the host stand-in, a controller first
// made on a host worker thread, the log switch, the log library missing,
// the shell's status events, and a process-style run through the launcher
// stand-in.
#include <QtTest>

#include "support/childprogram.h"
#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include "pluginhostfixtures.h"

using namespace pluginhost;

namespace {

QList<int> acceptResults(const JournalReader &journal)
{
    QList<int> results;
    for (const QJsonObject &args : hostRecords(journal, "accept"))
        results.append(args.value("result").toInt());
    return results;
}

QList<int> doneCounts(const JournalReader &journal)
{
    QList<int> counts;
    for (const QJsonObject &args : hostRecords(journal, "accept"))
        counts.append(args.value("done").toInt());
    return counts;
}

bool waitForRecord(const JournalReader &journal, const char *source, const char *call)
{
    for (int i = 0; i < 600; ++i) {
        if (!journal.records(QLatin1String(source), QLatin1String(call)).isEmpty())
            return true;
        QTest::qWait(100);
    }
    return false;
}

} // namespace

class PluginHostTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void hostMessages_data();
    void hostMessages();
    void transferWhileMonitoringEndsMonitorThread();
    void controllerMadeOnWorkerThreadEndsWithApplication();
    void firstCallFromWorkerBeforeApplicationStillStopsAtQuit();
    void libraryFreedAfterDoneThenQuit_data();
    void libraryFreedAfterDoneThenQuit();
    void cacheUploadOnEveryStart();
    void missingLogLibraryLeavesMonitoringWorking();
    void logSwitch_data();
    void logSwitch();
    void statusEventsFromShell_data();
    void statusEventsFromShell();
    void restartHelperRunThroughLauncher();
};

void PluginHostTest::init()
{
    TestEnv::clearRegistry();
}

void PluginHostTest::cleanup()
{
    TestEnv::clearRegistry();
}

void PluginHostTest::hostMessages_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("done");
    QTest::addColumn<bool>("started"); // taken as a start command line

    QTest::newRow("query upgrade") << "accept ZynHost:QueryUpgrade" << 99 << 1 << false;
    QTest::newRow("query state transfer") << "accept ZynHost:QueryStateTransfer" << 99 << 1 << false;
    QTest::newRow("query process exit") << "accept ZynHost:QueryProcessExit" << 99 << 1 << false;
    QTest::newRow("upgrade, nothing running") << "accept ZynHost:DoUpgrade" << 99 << 1 << false;
    QTest::newRow("state transfer, nothing running") << "accept ZynHost:DoStateTransfer" << 99 << 1 << false;
    QTest::newRow("name and a further word") << "accept ZynHost:QueryUpgrade now" << 100 << 0 << false;
    QTest::newRow("unknown host message") << "accept ZynHost:Unknown" << 100 << 0 << false;
    QTest::newRow("marker in lower case") << "accept zynhost:QueryUpgrade" << 99 << 0 << true;
    QTest::newRow("option before the name") << "accept /x ZynHost:QueryUpgrade" << 99 << 0 << true;
    QTest::newRow("empty message") << "accept" << 100 << 0 << false;
    QTest::newRow("null callback, query") << "acceptnull ZynHost:QueryUpgrade" << 99 << 0 << false;
    QTest::newRow("null callback, upgrade") << "acceptnull ZynHost:DoUpgrade" << 99 << 0 << false;
    QTest::newRow("monitoring start") << "accept " + monitoringStart << 99 << 0 << true;
}

void PluginHostTest::hostMessages()
{
    QFETCH(QString, step);
    QFETCH(int, result);
    QFETCH(int, done);
    QFETCH(bool, started);

    TestEnv env;
    HostProcess host(env);
    host.setScript({step, QStringLiteral("pump 200"), QStringLiteral("quit")});
    QVERIFY(host.run(hostGuardMs));
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);
    QCOMPARE(acceptResults(journal), QList<int>{result});
    QCOMPARE(doneCounts(journal), QList<int>{done});
    QCOMPARE(journal.records(QStringLiteral("host"), QStringLiteral("done")).size(), done);
    QCOMPARE(journal.logMessages(), started ? QStringList{"Start lagscout"} : QStringList{});
}

// The host answers a transfer by handing the process over: by then the
// monitor thread must have ended, not merely been asked to.
void PluginHostTest::transferWhileMonitoringEndsMonitorThread()
{
    TestEnv env;
    HostProcess host(env);
    host.setScript({QStringLiteral("measure before"), QStringLiteral("accept ") + monitoringStart,
                    QStringLiteral("pump 1500"), QStringLiteral("measure running"),
                    QStringLiteral("accept ZynHost:DoUpgrade"), QStringLiteral("measure after"),
                    QStringLiteral("accept ZynHost:DoUpgrade"), QStringLiteral("quit")});
    QVERIFY(host.run(hostGuardMs));
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);
    QCOMPARE(acceptResults(journal), (QList<int>{99, 99, 99}));
    QCOMPARE(doneCounts(journal), (QList<int>{0, 1, 1}));
    const QMap<QString, int> threads = threadCounts(journal);
    QVERIFY2(threads.value("running") == threads.value("before") + 1, threadLists(journal).constData());
    QVERIFY2(threads.value("after") == threads.value("before"), threadLists(journal).constData());
}

// The first call comes from a worker thread of the host; the controller it
// makes must still belong to the application, be stopped when it quits and
// be destroyed with it.
void PluginHostTest::controllerMadeOnWorkerThreadEndsWithApplication()
{
    TestEnv env;
    HostProcess host(env);
    host.setScript({QStringLiteral("measure before"), QStringLiteral("stopfromworker"),
                    QStringLiteral("accept ") + monitoringStart, QStringLiteral("pump 1500"),
                    QStringLiteral("measure running"), QStringLiteral("quit")});
    QVERIFY(host.run(hostGuardMs));
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);
    QCOMPARE(hostRecords(journal, "stoppedFromWorker").size(), 1);
    const QMap<QString, int> threads = threadCounts(journal);
    QVERIFY2(threads.value("running") == threads.value("before") + 1, threadLists(journal).constData());
    QVERIFY2(threads.value("afterQuit") == threads.value("before"), threadLists(journal).constData());
    const QList<QJsonObject> controller = hostRecords(journal, "controller");
    QCOMPARE(controller.size(), 1);
    QVERIFY2(controller.first().value("isChild").toBool(), "the controller is not a child of the application");
    QCOMPARE(hostRecords(journal, "controllerDestroyed").size(), 1);
}

// The first call comes from a worker before the application object exists,
// and the worker ends; the main thread then makes the application, starts
// and quits. The quit must still reach the controller (made on a thread
// that is gone) and the monitor thread be down when the loop returns.
void PluginHostTest::firstCallFromWorkerBeforeApplicationStillStopsAtQuit()
{
    TestEnv env;
    env.set("FIRST_CALL_BEFORE_APP", QStringLiteral("1"));
    HostProcess host(env);
    host.setScript({QStringLiteral("measure before"), QStringLiteral("accept ") + monitoringStart,
                    QStringLiteral("pump 1500"), QStringLiteral("measure running"), QStringLiteral("quit")});
    QVERIFY(host.run(hostGuardMs));
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);
    const QList<QJsonObject> first = hostRecords(journal, "firstCallBeforeApplication");
    QCOMPARE(first.size(), 1);
    QVERIFY(first.first().value("called").toBool());
    const QMap<QString, int> threads = threadCounts(journal);
    QVERIFY2(threads.value("running") == threads.value("before") + 1, threadLists(journal).constData());
    QVERIFY2(threads.value("afterQuit") == threads.value("before"), threadLists(journal).constData());
    QVERIFY2(threads.value("afterApplication") == threads.value("before"), threadLists(journal).constData());
}

// A host may free the library once done() has answered, and quit later:
// the library's connections to the application must not call into an
// unloaded image then. It stays loaded, and the host ends cleanly.
void PluginHostTest::libraryFreedAfterDoneThenQuit_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::newRow("a query only") << QStringList{QStringLiteral("accept ZynHost:QueryUpgrade")};
    QTest::newRow("monitoring, then a transfer")
        << QStringList{QStringLiteral("accept ") + monitoringStart, QStringLiteral("pump 1200"),
                       QStringLiteral("accept ZynHost:DoUpgrade")};
}

void PluginHostTest::libraryFreedAfterDoneThenQuit()
{
    QFETCH(QStringList, before);
    TestEnv env;
    HostProcess host(env);
    host.setScript(before + QStringList{QStringLiteral("free"), QStringLiteral("pump 200"), QStringLiteral("quit")});
    QVERIFY(host.run(hostGuardMs));
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);
    const QList<QJsonObject> freed = hostRecords(journal, "freed");
    QCOMPARE(freed.size(), 1);
    QVERIFY(freed.first().value("ok").toBool());
    QVERIFY2(freed.first().value("stillLoaded").toBool(), "the library was unloaded");
    QCOMPARE(doneCounts(journal).last(), 1);
}

// The cache preparation starts an upload whenever the cache holds a report,
// and it is one of the steps every start runs, also one that finds
// monitoring running and starts nothing else: four starts, two of them
// refused, start four uploads.
void PluginHostTest::cacheUploadOnEveryStart()
{
    TestEnv env;
    env.set("STARTDETACH_FAIL", QStringLiteral("1")); // journalled, nothing started
    env.set("PLUGIN_VINTRASDK", env.path(QStringLiteral("plugins")));
    const QString temp = env.path(QStringLiteral("temp"));
    const QString cache = temp + QStringLiteral("\\QMX_VintraCache_Dir");
    QVERIFY(QDir().mkpath(cache));
    QFile report(cache + QStringLiteral("\\a.cache"));
    QVERIFY(report.open(QIODevice::WriteOnly));
    report.write("report");
    report.close();
    const QByteArray savedTemp = qgetenv("TEMP"), savedTmp = qgetenv("TMP");
    qputenv("TEMP", temp.toLocal8Bit());
    qputenv("TMP", temp.toLocal8Bit());
    HostProcess host(env);
    host.setScript({QStringLiteral("accept ") + monitoringStart, QStringLiteral("accept ") + monitoringStart,
                    QStringLiteral("accept ") + monitoringStart, QStringLiteral("accept ZynHost:DoUpgrade"),
                    QStringLiteral("accept ") + monitoringStart, QStringLiteral("accept ZynHost:DoUpgrade"),
                    QStringLiteral("quit")});
    const bool ran = host.run(hostGuardMs);
    qputenv("TEMP", savedTemp);
    qputenv("TMP", savedTmp);
    QVERIFY(ran);
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);
    int uploads = 0;
    for (const QJsonObject &record : journal.records(QStringLiteral("lumo"), QStringLiteral("StartDetach")))
        uploads += argsOf(record).value("arguments").toVariant().toStringList().contains(QStringLiteral("cache_upload"));
    QCOMPARE(uploads, 4);
    QCOMPARE(journal.logMessages().size(), 4); // the start line on every start
}

// The framework directory lacks the log library at the first line; putting
// it there afterwards does not switch logging on within the process.
void PluginHostTest::missingLogLibraryLeavesMonitoringWorking()
{
    TestEnv env;
    env.set("FRAMEWORKS", env.path(QStringLiteral("framework")));
    HostProcess host(env);
    host.setScript({QStringLiteral("measure before"), QStringLiteral("accept ") + monitoringStart,
                    QStringLiteral("pump 3000"), QStringLiteral("accept ") + monitoringStart,
                    QStringLiteral("measure running"), QStringLiteral("accept ZynHost:DoUpgrade"),
                    QStringLiteral("quit")});
    QVERIFY(host.start());
    JournalReader journal(env.journalDir());
    QVERIFY(waitForRecord(journal, "host", "accept"));
    QVERIFY(QFile::copy(QDir(env.binDir()).filePath(QStringLiteral("qmxlite.dll")),
                        QDir(env.path(QStringLiteral("framework"))).filePath(QStringLiteral("qmxlite.dll"))));
    QVERIFY(host.waitForFinished(hostGuardMs));

    checkEndedCleanly(host, journal);
    QCOMPARE(acceptResults(journal), (QList<int>{99, 99, 99}));
    QCOMPARE(doneCounts(journal), (QList<int>{0, 0, 1}));
    const QMap<QString, int> threads = threadCounts(journal);
    QVERIFY2(threads.value("running") == threads.value("before") + 1, threadLists(journal).constData());
    QVERIFY(journal.records(QStringLiteral("qmxlite"), QStringLiteral("log")).isEmpty());
}

// A hang long enough for the probe to report a response time-out and the
// recovery; only the log switch decides whether those lines are written.
void PluginHostTest::logSwitch_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("warnings");
    QTest::newRow("without qmxlog") << "" << false;
    QTest::newRow("with qmxlog") << " /qmxlog" << true;
}

void PluginHostTest::logSwitch()
{
    QFETCH(QString, options);
    QFETCH(bool, warnings);

    TestEnv env;
    // Scan for hung windows every 5 s instead of every 30 s.
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("responseRate"), 5000);
    HostProcess host(env);
    host.setScript({QStringLiteral("accept ") + monitoringStart + options, QStringLiteral("pump 500"),
                    QStringLiteral("hang 20000"), QStringLiteral("pump 3000"), QStringLiteral("quit")});
    QVERIFY(host.run(hostGuardMs));
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);

    const QList<QJsonObject> lines = journal.records(QStringLiteral("qmxlite"), QStringLiteral("log"));
    QVERIFY(!lines.isEmpty());
    const QJsonObject startLine = argsOf(lines.first());
    QCOMPARE(startLine.value("level").toString(), QStringLiteral("Info"));
    QCOMPARE(startLine.value("category").toString(), QStringLiteral("lagscout"));
    QCOMPARE(startLine.value("message").toString(), QStringLiteral("Start lagscout"));
    if (!warnings) {
        QCOMPARE(lines.size(), 1);
        return;
    }
    QVERIFY2(lines.size() > 1, "the hang left no warning line");
    for (int i = 1; i < lines.size(); ++i) {
        QCOMPARE(argsOf(lines[i]).value("level").toString(), QStringLiteral("Warning"));
        QCOMPARE(argsOf(lines[i]).value("category").toString(), QStringLiteral("lagscout"));
    }
}

void PluginHostTest::statusEventsFromShell_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("addinEvents");
    QTest::addColumn<int>("recorderEvents");
    QTest::newRow("shell") << "zynoffice.exe" << 2 << 1;
    QTest::newRow("other application") << "zyn.exe" << 0 << 0;
}

// Every start posts the add-in status; the trace recorder's status is
// posted once and removed.
void PluginHostTest::statusEventsFromShell()
{
    QFETCH(QString, program);
    QFETCH(int, addinEvents);
    QFETCH(int, recorderEvents);

    TestEnv env;
    const QString plugins = QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\plugins");
    TestEnv::setRegistryValue(plugins + QStringLiteral("\\knixie"), QStringLiteral("enablenixie"), 1);
    TestEnv::setRegistryValue(plugins + QStringLiteral("\\knixie"), QStringLiteral("enablefailflag"), 1);
    TestEnv::setRegistryValue(plugins + QStringLiteral("\\ktracecap"), QStringLiteral("status"), 5);
    TestEnv::setRegistryValue(plugins + QStringLiteral("\\ktracecap"), QStringLiteral("Enabled"), 1);

    HostProcess host(env, program);
    host.setScript({QStringLiteral("accept x.exe zynoffice!/a zyn!/a"), QStringLiteral("accept ZynHost:DoUpgrade"),
                    QStringLiteral("accept x.exe zynoffice!/a zyn!/a"), QStringLiteral("quit")});
    QVERIFY(host.run(hostGuardMs));
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);

    const QList<QJsonObject> addin = journal.events(QStringLiteral("stability_knixieenablefail"));
    QCOMPARE(addin.size(), addinEvents);
    for (const QJsonObject &event : addin)
        QCOMPARE(event.value("fields").toObject().value("enablefailflag").toString(), QStringLiteral("1"));
    const QList<QJsonObject> recorder = journal.events(QStringLiteral("stability_tracecap_status"));
    QCOMPARE(recorder.size(), recorderEvents);
    if (recorderEvents)
        QCOMPARE(recorder[0].value("fields").toObject().value("status").toString(), QStringLiteral("5"));
    QCOMPARE(TestEnv::registryValue(plugins + QStringLiteral("\\ktracecap"), QStringLiteral("status")).isValid(),
             recorderEvents == 0);
}

// EntryPoint runs the application's event loop until the restart helper
// ends it; without a process to wait for, the helper's code is 101.
void PluginHostTest::restartHelperRunThroughLauncher()
{
    TestEnv env;
    ChildProgram launcher;
    QVERIFY(launcher.start(QDir(env.binDir()).filePath(QStringLiteral("launcher.exe")),
                           {QStringLiteral("Run"), QStringLiteral("lagscout.dll"), QStringLiteral("-restarthelper")},
                           env.binDir()));
    if (!launcher.waitForFinished(hostGuardMs)) {
        launcher.kill();
        QFAIL("the launcher's EntryPoint did not return");
    }
    QCOMPARE(launcher.exitCode(), 101u);

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> runs = journal.records(QStringLiteral("launcher"), QStringLiteral("run"));
    QCOMPARE(runs.size(), 1);
    QVERIFY(argsOf(runs[0]).value("entry").toBool());
    QVERIFY(argsOf(runs[0]).value("commandLine").toString().contains(QStringLiteral("-restarthelper")));
    const QList<QJsonObject> exits = journal.records(QStringLiteral("launcher"), QStringLiteral("exit"));
    QCOMPARE(exits.size(), 1);
    QCOMPARE(argsOf(exits[0]).value("code").toInt(), 101);
    // The start line is written in helper runs too.
    QCOMPARE(journal.logMessages(), QStringList{"Start lagscout"});
}

QTEST_GUILESS_MAIN(PluginHostTest)
#include "tst_pluginhost.moc"
