// The hang report owner over one report at a time in this process: the
// host's facts a report names are read once and are the same in the event
// and in the crash-info document handed to the APM library.
#include "monitor/hangreport.h"

#include <QtTest>

#include <QJsonDocument>
#include <QUuid>

#include "monitor/monitorrun.h"
#include "monitor/processmetrics_win.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"
#include "support/journalreader.h"
#include "support/loadedmodule.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

#include <windows.h>

#include <atomic>
#include <thread>

namespace {

const QString appType = QStringLiteral("zyn");


} // namespace

class HangReportTest : public QObject
{
    Q_OBJECT
private slots:
    void hostFactsReadOncePerReport_data();
    void hostFactsReadOncePerReport();
};

// Each row runs the test body once with a different response type, stored as an int column and
// cast back to ResponseType at the call.
void HangReportTest::hostFactsReadOncePerReport_data()
{
    QTest::addColumn<int>("responseType");
    QTest::newRow("lag, high-frequency documents") << int(ResponseHighFrequency);
    QTest::newRow("response timeout, stack-walk documents") << int(ResponseTimeout);
}

void HangReportTest::hostFactsReadOncePerReport()
{
    QFETCH(int, responseType);
    TestEnv env;
    TestEnv::clearRegistry();
    // The two percent settings go into a subkey named after the application, below the plug-in
    // key, and must be written before replaceAppGroup is called with that same name.
    const QString appKey = pluginKeyPath() + QLatin1Char('\\') + appType;
    TestEnv::setRegistryValue(appKey, QStringLiteral("responseHighFreqDetPercent"), QStringLiteral("1,1"));
    TestEnv::setRegistryValue(appKey, QStringLiteral("responseStartStackWalkPercent"), QStringLiteral("1,1"));
    // These two values are expected back as "procstage" 3 and "restartapp" 1 in the event's
    // fields.
    env.set("PROCESS_STAGE", QStringLiteral("3"));
    env.set("RESTART_APP", QStringLiteral("1"));
    const LoadedModule qmx(L"qmx.dll");
    const LoadedModule korbiel(L"korbiel.dll");
    QVERIFY(qmx.isLoaded());
    QVERIFY(korbiel.isLoaded());
    KMonitorSettings::instance().replaceAppGroup(appType);

    // The stack-walk documents capture the user-interface thread: one of
    // its own, never this one, which would suspend itself.
    std::atomic<bool> done{false};
    // Zero means the thread has not yet published its id.
    std::atomic<DWORD> uiId{0};
    std::thread ui([&] {
        uiId = GetCurrentThreadId();
        while (!done.load())
            Sleep(5);
    });
    // A failed QVERIFY or QCOMPARE returns from the test at once, and destroying a std::thread
    // that is still joinable terminates the process. The destructor sets the flag before joining,
    // since the thread's loop ends only on it. Declared after both objects it refers to, it is
    // destroyed before them.
    struct JoinAtEnd {
        std::atomic<bool> &done;
        std::thread &ui;
        ~JoinAtEnd()
        {
            done = true;
            ui.join();
        }
    } joinAtEnd{done, ui};
    // Without this wait the run below could be given thread id 0.
    QTRY_VERIFY(uiId.load() != 0);

    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.appType = appType;
    run.uiThreadId = uiId.load();
    run.processMetrics.reset(new KProcessMetrics(GetCurrentProcessId()));
    run.cpuMeter.reset(new KProcessCpuMeter(GetCurrentProcessId()));
    KMonitorTestPeer(monitor).setRun(run);
    monitor.arm(); // a report runs inside a monitoring pass: no stop
    const QString traceId = QUuid::createUuid().toString();
    monitor.reportResponseEvent(6, ResponseType(responseType), traceId);

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> events = journal.events(QStringLiteral("stability_procmonresponse"));
    QCOMPARE(events.size(), 1);
    const QJsonObject fields = events[0].value(QStringLiteral("fields")).toObject();
    QCOMPARE(fields.value("restartapp").toString(), QStringLiteral("1"));
    QCOMPARE(fields.value("procstage").toString(), QStringLiteral("3"));
    // Exactly one call is the proof of a single read: the event and the crash document both carry
    // "restartapp", so a second read for the document would make this 2.
    QCOMPARE(journal.records(QStringLiteral("korbiel"), QStringLiteral("IsRestartApp")).size(), 1);
    QCOMPARE(journal.records(QStringLiteral("qmx"), QStringLiteral("GetProcessStage")).size(), 1);

    const QList<QJsonObject> reports = journal.records(QStringLiteral("vintrasdk"), QStringLiteral("apm_bufFileReport"));
    QCOMPARE(reports.size(), 1);
    // The document is JSON text held as a string inside the journal record, so it needs a parse of
    // its own.
    const QString crashText =
        reports[0].value("args").toObject().value("documents").toObject().value("crashinfo.json").toString();
    const QJsonObject crash = QJsonDocument::fromJson(crashText.toUtf8()).object();
    QCOMPARE(crash.value("traceid").toString(), traceId);
    for (const char *key : {"restartapp", "launchdrive", "systemdrive"})
        QCOMPARE(crash.value(key).toString(), fields.value(key).toString());
    // The same version goes by "appver" in the document and "ver" in the event, so it can't join
    // the loop above.
    QCOMPARE(crash.value("appver").toString(), fields.value("ver").toString());
}

QTEST_GUILESS_MAIN(HangReportTest)
#include "tst_hangreport.moc"
