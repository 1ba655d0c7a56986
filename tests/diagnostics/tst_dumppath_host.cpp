// The dump road of a hang inside the host application stand-in: the monitor
// loop finds the hung window, the detection-timeout event reaches the dump
// step, and the dump program stand-in is started with the hang's trace
// identifier; limits and a dump program that outlives its wait included.
#include <QtTest>

#include "support/hostprocess.h"
#include "support/childprogram.h"
#include "support/journalreader.h"
#include "support/testenv.h"
#include "tempredirect.h"

#include <windows.h>

namespace {

QString appKey() { return pluginKeyPath() + QStringLiteral("\\zyn"); }

// Quick timings for the probe (the plug-in key), the dump switches in the
// application's subkey.
void writeSettings(const QVariantMap &appValues)
{
    TestEnv::clearRegistry();
    const QVariantMap quick{{"responseRate", 5000},        {"responseRateHigh", 1000},
                            {"responseTimeoutRate", 3000}, {"detectionTimeoutRate", 8000},
                            {"highFreqDetEnabled", 0},     {"responseMaxTimes", 20},
                            {"responseMaxDayTimes", 20}};
    for (auto it = quick.constBegin(); it != quick.constEnd(); ++it)
        TestEnv::setRegistryValue(pluginKeyPath(), it.key(), it.value());
    for (auto it = appValues.constBegin(); it != appValues.constEnd(); ++it)
        TestEnv::setRegistryValue(appKey(), it.key(), it.value());
}

const QString startStep = QStringLiteral("accept zyn.exe \"zyn!/PRESPONSE_TIME /qmxlog\"");

QList<QJsonObject> responseEvents(const JournalReader &journal, const QString &type)
{
    QList<QJsonObject> out;
    for (const QJsonObject &event : journal.events(QStringLiteral("stability_procmonresponse")))
        if (event.value("fields").toObject().value("resptype").toString() == type)
            out.append(event.value("fields").toObject());
    return out;
}

QStringList argumentsOf(const QJsonObject &record)
{
    return record.value("args").toObject().value("arguments").toVariant().toStringList();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QJsonObject> hostRecords(const JournalReader &journal, const char *call)
{
    return journal.records(QStringLiteral("host"), QLatin1String(call));
}

} // namespace

class DumpPathHostTest : public QObject
{
    Q_OBJECT
private slots:
    void detectionTimeoutsTakeTwoDumpsPerRun();
    void dumperOutlivingItsWaitIsKilled();
    void recoveryReportedToApm();
    void stopDuringDumperWait_data();
    void stopDuringDumperWait();
    void cleanupTestCase() { TestEnv::clearRegistry(); }
};

void DumpPathHostTest::detectionTimeoutsTakeTwoDumpsPerRun()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    // A day limit far away, so the run limit (2) alone refuses the third.
    writeSettings({{"responseDumpPercent", "1,1"}, {"responseDumpMaxDayTimes", 100}});
    HostProcess host(env);
    host.setScript({"pump 500", startStep, "pump 1500", "hang 24000", "pump 4000", "hang 24000", "pump 4000",
                    "hang 24000", "pump 4000", "quit"});
    QVERIFY(host.run(240000));

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> detections = responseEvents(journal, "1");
    QCOMPARE(detections.size(), 3);
    const QList<QJsonObject> dumpers = journal.records("faultsnap", "started");
    QCOMPARE(dumpers.size(), 2);

    const QList<QJsonObject> hostStarted = journal.records("host", "started");
    QCOMPARE(hostStarted.size(), 1);
    const QString pidArgument = QStringLiteral("-pid=%1").arg(quint32(hostStarted[0].value("pid").toDouble()));
    for (int i = 0; i < 2; ++i) {
        const QString traceId = detections[i].value("traceid").toString();
        QCOMPARE(traceId.size(), 38);
        QCOMPARE(argumentsOf(dumpers[i]), (QStringList{pidArgument, "-tid=0", "-exp=0", "-callfrom=5", "-upload=1",
                                                       "-dumptype=PERF_PRESPONSE_TIME", "-traceid=" + traceId}));

        // The block-info document holds the event's report fields and the
        // chain (Wine has no wait-chain service: the flag alone).
        const QString dir = QDir(env.path("temp")).filePath(traceId);
        QJsonObject document = QJsonDocument::fromJson(readAll(dir + "/blockinfo.json")).object();
        QCOMPARE(document.value("waitchain").toArray(), (QJsonArray{QJsonObject{{"isDeadLock", "false"}}}));
        document.remove("waitchain");
        QCOMPARE(document, detections[i]);
        QVERIFY(readAll(dir + "/lagscout_reginfo.txt")
                    .startsWith("Windows Registry Editor Version 5.00\r\n"
                                "[HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout\\zyn]\r\n"));
    }
    // The third detection timeout is reported but takes no dump.
    const QString third = detections[2].value("traceid").toString();
    QVERIFY(third != detections[0].value("traceid").toString());
    QVERIFY(!QDir(env.path("temp")).exists(third));
    // Every hang recovered and was reported.
    QCOMPARE(responseEvents(journal, "0").size(), 3);
    QCOMPARE(TestEnv::registryValue(appKey(), "responseDumpDayTimes").toInt(), 2);
}

void DumpPathHostTest::dumperOutlivingItsWaitIsKilled()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("120000"));
    writeSettings({{"responseDumpPercent", "1,1"}});
    HostProcess host(env);
    // The first hang ends while the monitor still waits for its dumper; the
    // host stays until the second dumper's wait is over, since a quit ends
    // the monitor thread without that wait.
    host.setScript({"pump 500", startStep, "pump 1500", "hang 24000", "pump 12000", "hang 24000", "pump 20000", "quit"});
    QVERIFY(host.run(240000));

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> dumpers = journal.records("faultsnap", "started");
    QCOMPARE(dumpers.size(), 2);
    QVERIFY(journal.records("faultsnap", "finished").isEmpty());
    for (const QJsonObject &dumper : dumpers)
        QVERIFY(processHasEnded(quint32(dumper.value("pid").toDouble())));
    // Monitoring went on after each kill: both hangs were reported through
    // to their recovery, each under its own trace identifier.
    const QList<QJsonObject> detections = responseEvents(journal, "1");
    const QList<QJsonObject> recoveries = responseEvents(journal, "0");
    QCOMPARE(detections.size(), 2);
    QCOMPARE(recoveries.size(), 2);
    QCOMPARE(recoveries[0].value("traceid"), detections[0].value("traceid"));
    QCOMPARE(recoveries[1].value("traceid"), detections[1].value("traceid"));
    QVERIFY(detections[0].value("traceid") != detections[1].value("traceid"));
}

void DumpPathHostTest::recoveryReportedToApm()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    // The detection timeout takes no dump; the recovery passes its gate.
    writeSettings({{"responseDumpPercent", "0,1"}, {"responseRecoverDumpPercent", "1,1"}});
    HostProcess host(env);
    host.setScript({"pump 500", startStep, "pump 1500", "hang 20000", "pump 5000", "quit"});
    QVERIFY(host.run(120000));

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> recoveries = responseEvents(journal, "0");
    QCOMPARE(recoveries.size(), 1);
    const QList<QJsonObject> reports = journal.records("vintrasdk", "apm_dumpInfoReport");
    QCOMPARE(reports.size(), 1);
    const QJsonObject report = reports[0].value("args").toObject();
    QCOMPARE(report.value("name").toString(), QStringLiteral("zynLagscoutLagRecover"));
    QCOMPARE(report.value("number").toInt(), 1);
    QCOMPARE(report.value("fields").toObject(), recoveries[0]);
    QCOMPARE(report.value("first").toArray(), QJsonArray());
    QCOMPARE(report.value("second").toArray(), QJsonArray());
    QVERIFY(journal.records("faultsnap").isEmpty());
    QVERIFY(QDir(env.path("temp")).entryList({QStringLiteral("{*}")}, QDir::Dirs).isEmpty());
    // The recovery took one unit of the day's dump quota.
    QCOMPARE(TestEnv::registryValue(appKey(), "responseDumpDayTimes").toInt(), 1);
}

// A stop while the monitor waits for a dump program that would outlive the
// wait: the wait notices it, the dump program is killed and reaped, and the
// thread finishes by itself within term()'s bound instead of being forced
// down in the middle of the wait.
void DumpPathHostTest::stopDuringDumperWait_data()
{
    QTest::addColumn<QString>("stopStep");
    QTest::newRow("upgrade") << "accept ZynHost:DoUpgrade";
    QTest::newRow("application quit") << "quit";
}

void DumpPathHostTest::stopDuringDumperWait()
{
    QFETCH(QString, stopStep);

    TestEnv env;
    TempRedirect temp(env.path("temp"));
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("120000"));
    writeSettings({{"responseDumpPercent", "1,1"}});
    HostProcess host(env);
    // The detection timeout comes about 16 s into the hang; the stop follows
    // the hang's end, well inside the dump program's 15 s wait.
    QStringList script{"pump 500", startStep, "pump 1500", "measure before", "hang 24000", stopStep,
                       "measure after"};
    if (stopStep != QLatin1String("quit"))
        script << "quit";
    host.setScript(script);
    QVERIFY(host.run(240000));

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> dumpers = journal.records("faultsnap", "started");
    QCOMPARE(dumpers.size(), 1);
    double stopAt = 0, answeredAt = 0;
    for (const QJsonObject &rec : journal.records("host")) {
        const QJsonObject args = rec.value("args").toObject();
        if (rec.value("call") == "step" && args.value("step").toString() == stopStep)
            stopAt = rec.value("t").toDouble();
        if (rec.value("call") == "step" && args.value("step").toString() == "measure after")
            answeredAt = rec.value("t").toDouble();
    }
    QVERIFY2(stopAt > dumpers[0].value("t").toDouble(), "the stop came before the dump program started");
    QVERIFY(journal.records("faultsnap", "finished").isEmpty());

    // No dump program is left running once the host is gone ...
    QVERIFY(processHasEnded(quint32(dumpers[0].value("pid").toDouble())));
    // ... and the monitor thread ended within the stop's bound (the log
    // says so when it did not and was kept).
    for (const QString &line : journal.logMessages())
        QVERIFY2(!line.startsWith("monitor thread still running"), qPrintable(line));
    QCOMPARE(hostRecords(journal, "exit").size(), 1);
    if (answeredAt > 0)
        qInfo("stop during the dump wait: %.0f ms until the host went on (bound 1000 ms)", answeredAt - stopAt);
}

QTEST_GUILESS_MAIN(DumpPathHostTest)
#include "tst_dumppath_host.moc"
