// The dump step of a hang (captureHangDump): the detection timeout takes a
// dump, the switches, gates and quotas that refuse it, and the recovery's
// report.
#include <QtTest>

#include "diagnostics/blockinfo.h"
#include "diagnostics/dumpcapture.h"
#include "diagnostics/waitchain.h"
#include "dumppathfixtures.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"
#include "support/childprogram.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

#include <windows.h>
#include <wct.h>

// Calls captureHangDump on a monitor built in the test and follows a hang through it: the checks
// on type, switch, gate and quotas come first, then the counting, the block-info files and at last
// the dump program. The outcome is read from the journal, the redirected temporary directory, the
// monitor's dumpCount and the registry. Settings go through one shared store, so a test writes its
// values with prepareMonitor before the call, and calls replaceAppGroup again before it reads
// stored counts back, because that flushes pending writes. The last test skips the monitor and
// calls runDumper itself.
class DumpPathTest : public QObject
{
    Q_OBJECT
private slots:
    void detectionTimeoutTakesDump();
    void dumpRefused_data();
    void dumpRefused();
    void thirdDumpOfRunRefused();
    void dayCountRestartsOnAnotherDay();
    void refusedDumperAfterBlockInfo();
    void sameTraceIdTouchesNoFile();
    void recoveryConsumesDumpQuota();
    void recoveryRefused_data();
    void recoveryRefused();
    void stopBeforeTheBlockInfoLeavesNothing();
    void stopBeforeTheDumperStartsNone();

private:
    // A monitor for "zyn" whose user-interface thread is this one, with the
    // settings store pointed at the "zyn" subkey holding values.
    void prepareMonitor(ProcessPerformanceMonitor &monitor, const QVariantMap &appValues);
};

namespace {

// The field resptype is "1" whatever type a test passes to captureHangDump, unless the test
// changes it; the refusal rows with types 2, 3 and 7 thus show that the argument counts, not this
// field. Tests pass the same trace identifier here and to the call.
Fields hangFields(const QString &traceId)
{
    return {{"app", "zyn"}, {"cpuusage", "0"}, {"resptime", "16"}, {"resptype", "1"}, {"times", "1"},
            {"traceid", traceId}};
}

// A missing value reads as 0, so this suits counts and days above 0; absence is checked through
// isValid instead.
int storedInt(const char *name)
{
    return TestEnv::registryValue(appKey(), QString::fromLatin1(name)).toInt();
}

// Joins the command lines of all starts into one list: with a single start it can be compared
// whole, with several it only tells whether an argument occurred.
QStringList startedDumperArguments(const JournalReader &journal)
{
    QStringList all;
    for (const QJsonObject &rec : journal.records("faultsnap", "started"))
        all += rec.value("args").toObject().value("arguments").toVariant().toStringList();
    return all;
}

// QUuid writes the braces too, 38 characters in all, and this braced form is the directory name in
// the temporary directory.
QString newTraceId() { return QUuid::createUuid().toString(); }

// Gives the fields the shape in which the journal returns them, so that both sides can be compared
// as objects.
QJsonObject toJson(const Fields &fields)
{
    QJsonObject object;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

} // namespace

void DumpPathTest::prepareMonitor(ProcessPerformanceMonitor &monitor, const QVariantMap &appValues)
{
    setUpRegistry();
    for (auto it = appValues.constBegin(); it != appValues.constEnd(); ++it)
        TestEnv::setRegistryValue(appKey(), it.key(), it.value());
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    KMonitorRun run;
    run.appType = QStringLiteral("zyn");
    run.uiThreadId = GetCurrentThreadId();
    KMonitorTestPeer(monitor).setRun(run);
    // The dump step runs inside a monitoring pass; a cleared flag would be a
    // stop request, which ends the dump program's wait at once.
    monitor.arm();
}

void DumpPathTest::detectionTimeoutTakesDump()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    prepareMonitor(monitor, {{"responseDumpPercent", "1,1"}});
    const QString trace = newTraceId();
    Fields fields = hangFields(trace);

    monitor.captureHangDump(fields, ResponseDetectionTimeout, trace);

    const QString dir = QDir(env.path("temp")).filePath(trace);
    // Wine offers no wait-chain session: the chain holds the flag alone.
    const QByteArray document = readAll(dir + "/blockinfo.json");
    QCOMPARE(document, waitChainJson(fields, {}, false));
    QVERIFY(document.endsWith("\"waitchain\":[{\"isDeadLock\":\"false\"}]}"));
    QVERIFY(document.contains("\"traceid\":\"" + trace.toLatin1() + "\""));
    // The dump is counted before the snapshot is taken, so it shows the count.
    QCOMPARE(readAll(dir + "/lagscout_reginfo.txt"),
             QByteArray("Windows Registry Editor Version 5.00\r\n"
                        "[HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout\\zyn]\r\n"
                        "\"responseDumpDate\" = \"")
                 + QByteArray::number(QDate::currentDate().day())
                 + "\"\r\n\"responseDumpDayTimes\" = \"1\"\r\n\"responseDumpPercent\" = \"1,1\"\r\n");

    JournalReader journal(env.journalDir());
    QCOMPARE(startedDumperArguments(journal),
             (QStringList{QStringLiteral("-pid=%1").arg(GetCurrentProcessId()), "-tid=0", "-exp=0", "-callfrom=5",
                          "-upload=1", "-dumptype=PERF_PRESPONSE_TIME", "-traceid=" + fields.value("traceid")}));
    QCOMPARE(KMonitorTestPeer(monitor).dumpCount(), 1u);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn")); // flushes the writes
    QCOMPARE(storedInt("responseDumpDayTimes"), 1);
    QCOMPARE(storedInt("responseDumpDate"), QDate::currentDate().day());
    setUpRegistry();
}

void DumpPathTest::dumpRefused_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<int>("responseType");
    QTest::addColumn<bool>("emptyTrace");
    QTest::addColumn<bool>("counted");

    // The stored day must be today's, or the used-up count of 2 would start afresh as in
    // dayCountRestartsOnAnotherDay.
    const int today = QDate::currentDate().day();
    QTest::newRow("switched off") << QVariantMap{{"responseDumpPercent", "1,1"}, {"responseDumpEnable", 0}} << 1
                                  << false << false;
    // The text "false" must switch the dump off just as the number 0 does.
    QTest::newRow("switched off as text")
        << QVariantMap{{"responseDumpPercent", "1,1"}, {"responseDumpEnable", "false"}} << 1 << false << false;
    QTest::newRow("gate closed") << QVariantMap{{"responseDumpPercent", "0,1"}} << 1 << false << false;
    QTest::newRow("gate malformed") << QVariantMap{{"responseDumpPercent", "1"}} << 1 << false << false;
    QTest::newRow("empty trace identifier") << QVariantMap{{"responseDumpPercent", "1,1"}} << 1 << true << false;
    QTest::newRow("day quota used up")
        << QVariantMap{{"responseDumpPercent", "1,1"}, {"responseDumpDayTimes", 2}, {"responseDumpDate", today}} << 1
        << false << false;
    // With a limit of 0 the run's count of 0 has already reached it, so not even the first dump is
    // taken.
    QTest::newRow("run limit zero") << QVariantMap{{"responseDumpPercent", "1,1"}, {"responseDumpMaxTimes", 0}} << 1
                                    << false << false;
    // From here on the gate is open and no quota is used up, so the type alone causes the refusal.
    QTest::newRow("response timeout") << QVariantMap{{"responseDumpPercent", "1,1"}} << 2 << false << false;
    QTest::newRow("high-frequency detection") << QVariantMap{{"responseDumpPercent", "1,1"}} << 3 << false << false;
    QTest::newRow("unknown type") << QVariantMap{{"responseDumpPercent", "1,1"}} << 7 << false << false;
}

void DumpPathTest::dumpRefused()
{
    QFETCH(QVariantMap, values);
    QFETCH(int, responseType);
    QFETCH(bool, emptyTrace);
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    prepareMonitor(monitor, values);
    const QString trace = emptyTrace ? QString() : newTraceId();
    Fields fields = hangFields(trace);

    monitor.captureHangDump(fields, ResponseType(responseType), trace);

    JournalReader journal(env.journalDir());
    QVERIFY(journal.records("faultsnap").isEmpty());
    QVERIFY(journal.records("lumo", "checkApplicationSafe").isEmpty());
    QVERIFY(QDir(env.path("temp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QCOMPARE(KMonitorTestPeer(monitor).dumpCount(), 0u);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    QCOMPARE(TestEnv::registryValue(appKey(), "responseDumpDayTimes"), values.value("responseDumpDayTimes"));
    QCOMPARE(fields, hangFields(trace));
    setUpRegistry();
}

void DumpPathTest::thirdDumpOfRunRefused()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    // A day limit far away: the run limit (2) alone refuses the third.
    prepareMonitor(monitor, {{"responseDumpPercent", "1,1"}, {"responseDumpMaxDayTimes", 100}});
    const QStringList traces{newTraceId(), newTraceId(), newTraceId()};
    for (const QString &trace : traces) {
        Fields fields = hangFields(trace);
        monitor.captureHangDump(fields, ResponseDetectionTimeout, trace);
    }
    JournalReader journal(env.journalDir());
    const QStringList arguments = startedDumperArguments(journal);
    QCOMPARE(journal.records("faultsnap", "started").size(), 2);
    QVERIFY(arguments.contains("-traceid=" + traces[0]));
    QVERIFY(arguments.contains("-traceid=" + traces[1]));
    QVERIFY(!arguments.contains("-traceid=" + traces[2]));
    QVERIFY(QDir(env.path("temp")).exists(traces[1]));
    QVERIFY(!QDir(env.path("temp")).exists(traces[2]));
    QCOMPARE(KMonitorTestPeer(monitor).dumpCount(), 2u);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    QCOMPARE(storedInt("responseDumpDayTimes"), 2);

    // A new run starts its counter afresh; the day count goes on.
    KMonitorTestPeer(monitor).dumpCount() = 0;
    const QString next = newTraceId();
    Fields fields = hangFields(next);
    monitor.captureHangDump(fields, ResponseDetectionTimeout, next);
    QCOMPARE(journal.records("faultsnap", "started").size(), 3);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    QCOMPARE(storedInt("responseDumpDayTimes"), 3);
    setUpRegistry();
}

void DumpPathTest::dayCountRestartsOnAnotherDay()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    // Day 1, or day 2 when today is the 1st: both exist in every month, so the stored day is real
    // and differs from today.
    const int otherDay = QDate::currentDate().day() == 1 ? 2 : 1;
    prepareMonitor(monitor, {{"responseDumpPercent", "1,1"}, {"responseDumpDayTimes", 2}, {"responseDumpDate", otherDay}});
    const QString trace = newTraceId();
    Fields fields = hangFields(trace);
    monitor.captureHangDump(fields, ResponseDetectionTimeout, trace);
    JournalReader journal(env.journalDir());
    QCOMPARE(journal.records("faultsnap", "started").size(), 1);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    // Carried on, the count of 2 would have refused this dump as in the quota row; it restarts at
    // 0 and this dump makes it 1.
    QCOMPARE(storedInt("responseDumpDayTimes"), 1);
    QCOMPARE(storedInt("responseDumpDate"), QDate::currentDate().day());
    setUpRegistry();
}

void DumpPathTest::refusedDumperAfterBlockInfo()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    env.set("APP_SAFE", QStringLiteral("0"));
    ProcessPerformanceMonitor monitor;
    prepareMonitor(monitor, {{"responseDumpPercent", "1,1"}});
    const QString trace = newTraceId();
    Fields fields = hangFields(trace);
    monitor.captureHangDump(fields, ResponseDetectionTimeout, trace);

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> checks = journal.records("lumo", "checkApplicationSafe");
    QCOMPARE(checks.size(), 1);
    QVERIFY(!checks[0].value("args").toObject().value("safe").toBool());
    QVERIFY(journal.records("faultsnap").isEmpty());
    QVERIFY(!QDir(env.path("temp")).exists(trace));
    // The refusal does not give the unit back.
    QCOMPARE(KMonitorTestPeer(monitor).dumpCount(), 1u);
    setUpRegistry();
}

void DumpPathTest::sameTraceIdTouchesNoFile()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    prepareMonitor(monitor, {{"responseDumpPercent", "1,1"}});
    const QString trace = newTraceId();
    Fields fields = hangFields(trace);
    monitor.captureHangDump(fields, ResponseDetectionTimeout, trace);
    const QString dir = QDir(env.path("temp")).filePath(trace);
    // The marker text replaces what the first call wrote, so that any later write to either file
    // shows.
    QVERIFY(writeFile(dir + "/blockinfo.json", "taken"));
    QVERIFY(writeFile(dir + "/lagscout_reginfo.txt", "taken"));

    Fields again = hangFields(trace);
    again.insert("resptime", "99");
    monitor.captureHangDump(again, ResponseDetectionTimeout, trace);
    QCOMPARE(readAll(dir + "/blockinfo.json"), QByteArray("taken"));
    QCOMPARE(readAll(dir + "/lagscout_reginfo.txt"), QByteArray("taken"));
    setUpRegistry();
}

void DumpPathTest::recoveryConsumesDumpQuota()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    prepareMonitor(monitor, {{"responseDumpPercent", "1,1"}, {"responseRecoverDumpPercent", "1,1"},
                             {"responseDumpMaxDayTimes", 1}});
    const QString trace = newTraceId();
    Fields fields = hangFields(trace);
    fields.insert("resptype", "0");
    monitor.captureHangDump(fields, ResponseRecovered, trace);

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> reports = journal.records("vintrasdk", "apm_dumpInfoReport");
    QCOMPARE(reports.size(), 1);
    const QJsonObject report = reports[0].value("args").toObject();
    QCOMPARE(report.value("name").toString(), QStringLiteral("zynLagscoutLagRecover"));
    QCOMPARE(report.value("number").toInt(), 1);
    QCOMPARE(report.value("fields").toObject(), toJson(fields));
    QCOMPARE(report.value("first").toArray(), QJsonArray());
    QCOMPARE(report.value("second").toArray(), QJsonArray());
    // No dump and no file on this branch.
    QVERIFY(journal.records("faultsnap").isEmpty());
    QVERIFY(QDir(env.path("temp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QCOMPARE(KMonitorTestPeer(monitor).dumpCount(), 1u);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    QCOMPARE(storedInt("responseDumpDayTimes"), 1);
    QCOMPARE(storedInt("responseDumpDate"), QDate::currentDate().day());

    // The day's only unit is gone: a detection timeout of the same day is refused.
    const QString later = newTraceId();
    Fields detection = hangFields(later);
    monitor.captureHangDump(detection, ResponseDetectionTimeout, later);
    QVERIFY(journal.records("faultsnap").isEmpty());
    QVERIFY(!QDir(env.path("temp")).exists(later));
    QCOMPARE(KMonitorTestPeer(monitor).dumpCount(), 1u);
    setUpRegistry();
}

void DumpPathTest::recoveryRefused_data()
{
    // Switch and gate are the recovery's own settings; the run limit, responseDumpMaxTimes, is
    // shared with detection timeouts.
    QTest::addColumn<QVariantMap>("values");
    QTest::newRow("switched off") << QVariantMap{{"responseRecoverDumpPercent", "1,1"}, {"responseRecoverDumpEnable", 0}};
    QTest::newRow("gate closed") << QVariantMap{{"responseRecoverDumpPercent", "0,1"}};
    QTest::newRow("run limit zero") << QVariantMap{{"responseRecoverDumpPercent", "1,1"}, {"responseDumpMaxTimes", 0}};
}

void DumpPathTest::recoveryRefused()
{
    QFETCH(QVariantMap, values);
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    prepareMonitor(monitor, values);
    const QString trace = newTraceId();
    Fields fields = hangFields(trace);
    monitor.captureHangDump(fields, ResponseRecovered, trace);
    QVERIFY(JournalReader(env.journalDir()).records("vintrasdk").isEmpty());
    QCOMPARE(KMonitorTestPeer(monitor).dumpCount(), 0u);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    QVERIFY(!TestEnv::registryValue(appKey(), "responseDumpDayTimes").isValid());
    setUpRegistry();
}

// A stop that comes while the wait chain is read: neither the block-info
// files nor the dump program follow, and the dump that was not taken is not
// counted, in the run or in the registry.
void DumpPathTest::stopBeforeTheBlockInfoLeavesNothing()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    prepareMonitor(monitor, {{"responseDumpPercent", "1,1"}});
    monitor.requestStop(false);
    const QString trace = newTraceId();
    Fields fields = hangFields(trace);
    monitor.captureHangDump(fields, ResponseDetectionTimeout, trace);
    QVERIFY(!QDir(env.path("temp")).exists(trace));
    QVERIFY(JournalReader(env.journalDir()).records("faultsnap").isEmpty());
    QCOMPARE(KMonitorTestPeer(monitor).dumpCount(), 0u);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn")); // flushes any write
    QVERIFY(!TestEnv::registryValue(appKey(), "responseDumpDayTimes").isValid());
    QVERIFY(!TestEnv::registryValue(appKey(), "responseDumpDate").isValid());
    setUpRegistry();
}

// The dump program's start looks at the stop request: after a stop the
// program is not started and the hang's directory goes, as when the runtime
// refuses the program.
void DumpPathTest::stopBeforeTheDumperStartsNone()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    const QString trace = newTraceId();
    QVERIFY(QDir(env.path("temp")).mkpath(trace));
    // The third argument is the question runDumper asks about a stop; here it says yes from the
    // start. No monitor is needed, since the tag and the trace identifier are passed in directly.
    runDumper(QStringLiteral("PERF_HANDLE_COUNT"), trace, [] { return true; });
    QVERIFY(JournalReader(env.journalDir()).records("faultsnap").isEmpty());
    // The directory was made by hand above, so its absence shows that runDumper removed it, not
    // that it never existed.
    QVERIFY(!QDir(env.path("temp")).exists(trace));
}

// Runs the tests under a QCoreApplication, without a GUI. The moc file included below is needed
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DumpPathTest)
#include "tst_dumppath.moc"
