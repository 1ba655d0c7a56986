// The over-limit report's fields, the post actions property by property
// through a recording PostActionEffects, and the posted event through the
// data-collection stand-in.
#include "monitor/overlimit.h"

#include <QtTest>

#include <QElapsedTimer>

#include <atomic>
#include <functional>
#include <thread>

#include <windows.h>

#include "restart/restart_win.h"
#include "settings/rawregistry.h"
#include "support/hostprocess.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"
#include "support/childprogram.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/registryvalues.h"
#include "support/testenv.h"

using Fields = QHash<QString, QString>;
// Declaring the element type also makes QList<MonitoredProperty> known to the meta-type system,
// which the data tables need to store it in a column.
Q_DECLARE_METATYPE(MonitoredProperty)

namespace {

// The flags default to false, so a row names only what matters to it. Their order is over,
// terminable, dumpable, and the calls below pass them by position.
MonitoredProperty makeProperty(MetricId id, const QString &name, quint64 lastValue, bool over = false,
                           bool terminable = false, bool dumpable = false)
{
    MonitoredProperty p;
    p.id = id;
    p.name = name;
    p.lastValue = lastValue;
    p.overLimit = over;
    p.terminable = terminable;
    p.dumpable = dumpable;
    return p;
}

// What the post actions asked for, in order, as short texts.
class RecordingEffects : public PostActionEffects
{
public:
    // These fields are the answers given to the code under test. The defaults describe an open
    // gate, no debugger, no restart quota and a helper launch that works.
    bool zyniu = false;
    bool gateOpen = true;
    bool debugger = false;
    bool quotaLeft = false;
    bool launchSucceeds = true;
    // A stop is requested once this many steps were recorded (-1: never), so
    // the stop arrives during the step that recorded the last of them.
    int stopAt = -1;
    // The order of entries is what the tests compare, so each effect appends exactly one entry
    // when it is called.
    QStringList steps;

    void log(const QString &message) override { steps << QStringLiteral("log:") + message; }
    bool stopRequested() override { return stopAt >= 0 && steps.size() > stopAt; }
    bool alwaysDump() override { return zyniu; }
    bool dumpGatePasses() override
    {
        steps << QStringLiteral("gate");
        return gateOpen;
    }
    void requestDump(const QString &tag) override { steps << QStringLiteral("dump:") + tag; }
    bool debuggerPresent() override { return debugger; }
    void tellDebugger(const wchar_t *message) override
    {
        steps << QStringLiteral("debugger:") + QString::fromWCharArray(message);
    }
    bool mayRestart() override
    {
        steps << QStringLiteral("quota");
        return quotaLeft;
    }
    bool launchRestartHelper() override
    {
        steps << QStringLiteral("launch");
        return launchSucceeds;
    }
    void removeFromCloudServiceLists() override { steps << QStringLiteral("cloud"); }
    bool pause(int ms) override
    {
        steps << QStringLiteral("pause:%1").arg(ms);
        return !stopRequested();
    }
    // The stop and the commit are decided in one place: a stop that came
    // first wins.
    bool commitEnd() /* no override: the same recorder runs against older post actions */
    {
        steps << QStringLiteral("commit");
        return !stopRequested();
    }
    void withdrawEnd() override { steps << QStringLiteral("withdraw"); }
    void sendEndInfo() override { steps << QStringLiteral("sendEndInfo"); }
    void callHostInterface() override { steps << QStringLiteral("host"); }
    void terminate() override { steps << QStringLiteral("terminate"); }
};

const QStringList kEnd{"cloud", "log:selfing killing", "pause:3000", "commit", "sendEndInfo", "host", "terminate"};
const QString kProcessing = QStringLiteral("log:processing addition action");

} // namespace

namespace {

QByteArray dword(quint32 number) { return QByteArray(reinterpret_cast<const char *>(&number), 4); }

KRegistryKeyPath userKey(const QString &path) { return registryKeyPath(QStringLiteral("HKEY_CURRENT_USER\\") + path); }

QString describe(const KRegistryValue &value)
{
    return value.present ? QStringLiteral("type %1 bytes %2").arg(value.type).arg(QString::fromLatin1(value.data.toHex()))
                         : QStringLiteral("absent");
}

} // namespace

// What lagscoutTestStop does: set by a test for the log stand-in's stop
// (STOP_AFTER_LOG), which calls it from a thread of its own.
std::function<void()> testStop;
std::atomic<int> testStopsReturned{0}; // the function object is let go only after its call returned

extern "C" __declspec(dllexport) void __cdecl lagscoutTestStop()
{
    if (testStop)
        testStop();
    ++testStopsReturned;
}

class OverLimitTest : public QObject
{
    Q_OBJECT
private slots:
    void fields_data();
    void fields();
    void postFields();
    void postActions_data();
    void postActions();
    void debuggerMessageText();
    void eventPosting();
    void eventDroppedWithoutService();
    void dumpsThroughTheDumper_data();
    void dumpsThroughTheDumper();
    void restartTwiceThenKill();
    void stopInThePauseOfAHostCancelsItsHelper();
    void stopAfterTheCommitPointStillEnds_data();
    void stopAfterTheCommitPointStillEnds();
    void stopDuringEachStep_data();
    void stopDuringEachStep();
    void stopDuringTheDumpLeavesNothingBehind();
    void stopInThePauseLeavesNothingBehind_data();
    void stopInThePauseLeavesNothingBehind();
};

void OverLimitTest::fields_data()
{
    QTest::addColumn<QList<MonitoredProperty>>("properties");
    QTest::addColumn<QString>("postAction");
    QTest::addColumn<Fields>("expected");

    // The base for the expected hashes: a metric that is not monitored is reported as "-1" and not
    // left out. The rows override just the fields they touch.
    const QHash<QString, QString> none{{"cpuusage", "-1"},        {"memprivatebytes", "-1"},
                                       {"handlecount", "-1"},     {"cpuusagemaxperthread", "-1"},
                                       {"gdicount", "-1"},        {"userobjcount", "-1"},
                                       {"memprivatebytesnow", "-1"}, {"cpucoreusage", "-1"}};
    QHash<QString, QString> handleOnly = none;
    handleOnly["handlecount"] = "12000";
    handleOnly["overlimit"] = "HANDLE_COUNT";
    handleOnly["postact"] = "kill";
    // memprivatebytesnow stays "-1" although the test passes 2047 as the current value, because no
    // private-memory property is in the list.
    QTest::newRow("only handles monitored")
        << QList<MonitoredProperty>{makeProperty(MetricHandleCount, "HANDLE_COUNT", 12000, true, true)} << "kill"
        << handleOnly;

    QHash<QString, QString> all{{"cpuusage", "55"},           {"memprivatebytes", "1500"},
                                {"handlecount", "300"},       {"cpuusagemaxperthread", "25"},
                                {"gdicount", "40"},           {"userobjcount", "50"},
                                {"memprivatebytesnow", "2047"}, {"cpucoreusage", "99"},
                                {"overlimit", "MEM_PRIVATEBYTES|GDI_COUNT"}, {"postact", "restart"}};
    // CPU_TIME is monitored with 777 but has no field of its own, so that number appears nowhere
    // in the expectation. The names over their limit are joined with "|" in list order.
    QTest::newRow("every metric, two over")
        << QList<MonitoredProperty>{makeProperty(MetricCpuTime, "CPU_TIME", 777),
                                    makeProperty(MetricCpuUsage, "CPU_USAGE", 55),
                                    makeProperty(MetricMemPrivateBytes, "MEM_PRIVATEBYTES", 1500, true, true, true),
                                    makeProperty(MetricHandleCount, "HANDLE_COUNT", 300),
                                    makeProperty(MetricCpuUsageMaxPerThread, "CPU_USAGE_MAXPERTHREAD", 25),
                                    makeProperty(MetricGdiCount, "GDI_COUNT", 40, true),
                                    makeProperty(MetricUserObjectCount, "USER_OBJECT_COUNT", 50),
                                    makeProperty(MetricCpuCoreUsage, "CPU_CORE_USAGE", 99)}
        << "restart" << all;

    // Two properties share one metric. The value comes from the first, 10, while overlimit names
    // the second because only that one is over. An empty post action leaves postact out
    // altogether.
    QHash<QString, QString> firstWins = none;
    firstWins["gdicount"] = "10";
    firstWins["overlimit"] = "GDI_COUNT";
    QTest::newRow("first of a metric gives the value, no post action")
        << QList<MonitoredProperty>{makeProperty(MetricGdiCount, "GDI_COUNT", 10),
                                    makeProperty(MetricGdiCount, "GDI_COUNT", 20, true)}
        << QString() << firstWins;

    // All 64 bits set must print as 18446744073709551615. A signed conversion would give "-1",
    // which already means "not monitored". The overlimit field is present but empty when nothing
    // is over.
    QHash<QString, QString> big = none;
    big["memprivatebytes"] = "18446744073709551615";
    big["memprivatebytesnow"] = "2047";
    big["overlimit"] = "";
    big["postact"] = "reportonly";
    QTest::newRow("values unsigned, none over")
        << QList<MonitoredProperty>{makeProperty(MetricMemPrivateBytes, "MEM_PRIVATEBYTES", ~quint64(0))}
        << "reportonly" << big;
}

void OverLimitTest::fields()
{
    QFETCH(QList<MonitoredProperty>, properties);
    QFETCH(QString, postAction);
    // The alias Fields is needed because the comma inside QHash<QString, QString> would split the
    // macro's arguments.
    QFETCH(Fields, expected);
    QCOMPARE(overLimitFields(properties, postAction, 2047), expected);
}

void OverLimitTest::postFields()
{
    // The hash starts with an entry to show that the function adds to the report fields and keeps
    // what is there.
    QHash<QString, QString> fields{{"overlimit", "GDI_COUNT"}};
    addOverLimitPostFields(fields, QStringLiteral("zyncalc"), 3, 8);
    const QHash<QString, QString> expected{{"overlimit", "GDI_COUNT"}, {"apptype", "zyncalc"}, {"times", "3"},
                                           {"logicprocessorcount", "8"}, {"version", "1.09"}};
    QCOMPARE(fields, expected);
}

void OverLimitTest::postActions_data()
{
    QTest::addColumn<QList<MonitoredProperty>>("properties");
    QTest::addColumn<bool>("zyniu");
    QTest::addColumn<bool>("gateOpen");
    QTest::addColumn<bool>("debugger");
    QTest::addColumn<bool>("quotaLeft");
    QTest::addColumn<bool>("launchSucceeds");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("terminated");

    // The value is fixed at 1 because the steps depend on the flags and the name alone. The name
    // returns in the dump tag, "PERF_" plus the property name.
    const auto gdi = [](bool over, bool terminable, bool dumpable) {
        return makeProperty(MetricGdiCount, "GDI_COUNT", 1, over, terminable, dumpable);
    };
    const auto handles = [](bool over, bool terminable, bool dumpable) {
        return makeProperty(MetricHandleCount, "HANDLE_COUNT", 1, over, terminable, dumpable);
    };
    // Built from the constant itself, so the rows check when the message is sent. Its wording is
    // checked once, in debuggerMessageText.
    const QString debuggerStep = QStringLiteral("debugger:") + QString::fromWCharArray(kDebuggerSkipMessage);
    const QString skipped = QStringLiteral("log:selfing killing skipped by debugger present");

    // A property that is not over its limit does not even produce the "processing" line, whatever
    // its other flags say.
    QTest::newRow("not over: nothing") << QList<MonitoredProperty>{gdi(false, true, true)} << false << true << false
                                       << true << true << QStringList{} << false;
    QTest::newRow("neither flag") << QList<MonitoredProperty>{gdi(true, false, false)} << false << true << false
                                  << true << true << QStringList{kProcessing} << false;
    QTest::newRow("dumpable only")
        << QList<MonitoredProperty>{gdi(true, false, true)} << false << true << false << true << true
        << QStringList{kProcessing, "gate", "log:creating dump", "dump:PERF_GDI_COUNT"} << false;
    QTest::newRow("dumpable, gate closed")
        << QList<MonitoredProperty>{gdi(true, false, true)} << false << false << false << true << true
        << QStringList{kProcessing, "gate"} << false;
    // The gate is closed, yet the dump is made: zyniu takes the place of the gate, which is not
    // asked at all.
    QTest::newRow("dumpable, gate closed, zyniu set")
        << QList<MonitoredProperty>{gdi(true, false, true)} << true << false << false << true << true
        << QStringList{kProcessing, "log:creating dump", "dump:PERF_GDI_COUNT"} << false;
    // A debugger turns the end of the process into a message and a log line. It does not stop the
    // loop, so the second property still gets its dump, and the result stays false.
    QTest::newRow("terminable with a debugger: later properties still processed")
        << QList<MonitoredProperty>{gdi(true, true, false), handles(true, false, true)} << false << true << true
        << true << true
        << QStringList{kProcessing, debuggerStep, skipped, kProcessing, "gate", "log:creating dump",
                       "dump:PERF_HANDLE_COUNT"}
        << false;
    // The dump does not depend on the debugger: a property that is both dumpable and terminable is
    // dumped first, and only then is its end skipped.
    QTest::newRow("dump before the debugger check")
        << QList<MonitoredProperty>{gdi(true, true, true)} << true << true << true << true << true
        << QStringList{kProcessing, "log:creating dump", "dump:PERF_GDI_COUNT", debuggerStep, skipped} << false;
    QTest::newRow("terminable, quota left")
        << QList<MonitoredProperty>{gdi(true, true, false)} << false << true << false << true << true
        << (QStringList{kProcessing, "quota", "launch", "log:restart: true"} + kEnd) << true;
    // A failed launch is logged but does not save the process: the same tail follows as after a
    // successful one.
    QTest::newRow("terminable, launch failed")
        << QList<MonitoredProperty>{gdi(true, true, false)} << false << true << false << true << false
        << (QStringList{kProcessing, "quota", "launch", "log:restart: false"} + kEnd) << true;
    // Without quota the launch is not attempted and no "restart:" line is logged, but the process
    // ends all the same.
    QTest::newRow("terminable, quota used up")
        << QList<MonitoredProperty>{gdi(true, true, false)} << false << true << false << false << true
        << (QStringList{kProcessing, "quota"} + kEnd) << true;
    QTest::newRow("first dumpable, second terminable")
        << QList<MonitoredProperty>{gdi(true, false, true), handles(true, true, false)} << false << true << false
        << false << true
        << (QStringList{kProcessing, "gate", "log:creating dump", "dump:PERF_GDI_COUNT", kProcessing, "quota"} +
            kEnd)
        << true;
    // The second property is over and dumpable, yet there is just one "processing" entry: once the
    // end has been carried out, the loop returns true and looks at nothing more.
    QTest::newRow("nothing after the terminating property")
        << QList<MonitoredProperty>{gdi(true, true, true), handles(true, false, true)} << false << true << false
        << false << true
        << (QStringList{kProcessing, "gate", "log:creating dump", "dump:PERF_GDI_COUNT", "quota"} + kEnd) << true;
    QTest::newRow("properties not over are passed by")
        << QList<MonitoredProperty>{gdi(false, true, true), handles(true, false, true)} << false << true << false
        << false << true
        << QStringList{kProcessing, "gate", "log:creating dump", "dump:PERF_HANDLE_COUNT"} << false;
}

void OverLimitTest::postActions()
{
    QFETCH(QList<MonitoredProperty>, properties);
    RecordingEffects effects;
    QFETCH(bool, zyniu);
    QFETCH(bool, gateOpen);
    QFETCH(bool, debugger);
    QFETCH(bool, quotaLeft);
    QFETCH(bool, launchSucceeds);
    QFETCH(QStringList, steps);
    QFETCH(bool, terminated);
    effects.zyniu = zyniu;
    effects.gateOpen = gateOpen;
    effects.debugger = debugger;
    effects.quotaLeft = quotaLeft;
    effects.launchSucceeds = launchSucceeds;
    // The recorder's terminate returns, whereas the real one would take the test program with it.
    // That is how the result and the steps can be examined after an end.
    QCOMPARE(runPostActionSteps(properties, effects), terminated);
    QCOMPARE(effects.steps, steps);
}

void OverLimitTest::debuggerMessageText()
{
    QCOMPARE(QString::fromWCharArray(kDebuggerSkipMessage),
             QStringLiteral("!!!! LagScout warn: selfing killing skipped by debugger present. "
                            "Read qmx log for more info. !!!!"));
}

// A closed "infopercent" gate posts nothing and leaves the counter alone, so
// "times" counts only posted events.
void OverLimitTest::eventPosting()
{
    TestEnv env;
    TestEnv::clearRegistry();
    ProcessPerformanceMonitor monitor;
    KMonitorTestPeer peer(monitor);
    KMonitorRun run;
    run.appType = QStringLiteral("zyn");
    KMonitorSettings::instance().replaceAppGroup(run.appType);
    run.properties = {makeProperty(MetricHandleCount, "HANDLE_COUNT", 12000, true, true)};
    peer.setRun(run);

    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("infopercent"), QStringLiteral("0,1"));
    monitor.sendOverLimitInfo(QStringLiteral("kill"));
    JournalReader journal(env.journalDir());
    QVERIFY(journal.events(QStringLiteral("stability_procmon")).isEmpty());
    QCOMPARE(peer.overLimitEventCount(), 0u);

    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("infopercent"), QStringLiteral("1,1"));
    monitor.sendOverLimitInfo(QStringLiteral("kill"));
    monitor.sendOverLimitInfo(QString());
    const QList<QJsonObject> events = journal.events(QStringLiteral("stability_procmon"));
    QCOMPARE(events.size(), 2);
    QCOMPARE(peer.overLimitEventCount(), 2u);

    const QJsonObject first = events[0];
    QCOMPARE(first.value("form").toString(), QStringLiteral("hash"));
    QCOMPARE(first.value("first").toInt(-1), 0);
    QCOMPARE(first.value("second").toInt(-1), 0);
    QCOMPARE(first.value("probability").toInt(), 1);
    QCOMPARE(first.value("flag").toBool(), true);
    const QJsonObject fields = first.value("fields").toObject();
    QCOMPARE(fields.value("times").toString(), QStringLiteral("1"));
    QCOMPARE(fields.value("handlecount").toString(), QStringLiteral("12000"));
    QCOMPARE(fields.value("cpuusage").toString(), QStringLiteral("-1"));
    QCOMPARE(fields.value("memprivatebytesnow").toString(), QStringLiteral("-1"));
    QCOMPARE(fields.value("overlimit").toString(), QStringLiteral("HANDLE_COUNT"));
    QCOMPARE(fields.value("postact").toString(), QStringLiteral("kill"));
    QCOMPARE(fields.value("apptype").toString(), QStringLiteral("zyn"));
    QCOMPARE(fields.value("version").toString(), QStringLiteral("1.09"));
    QVERIFY(fields.contains("logicprocessorcount"));
    QCOMPARE(fields.size(), 14);

    const QJsonObject second = events[1].value("fields").toObject();
    QCOMPARE(second.value("times").toString(), QStringLiteral("2"));
    QVERIFY(!second.contains("postact"));
    TestEnv::clearRegistry();
}

void OverLimitTest::eventDroppedWithoutService()
{
    TestEnv env;
    TestEnv::clearRegistry();
    env.set("DC_NULL", QStringLiteral("1"));
    ProcessPerformanceMonitor monitor;
    KMonitorTestPeer peer(monitor);
    KMonitorRun run;
    run.properties = {makeProperty(MetricGdiCount, "GDI_COUNT", 5, true)};
    peer.setRun(run);
    monitor.sendOverLimitInfo(QStringLiteral("reportonly"));
    QCOMPARE(peer.overLimitEventCount(), 0u);
    QVERIFY(JournalReader(env.journalDir()).events(QStringLiteral("stability_procmon")).isEmpty());
}

void OverLimitTest::dumpsThroughTheDumper_data()
{
    QTest::addColumn<QString>("dumpPercent"); // empty: the default
    QTest::addColumn<QStringList>("tags");
    QTest::newRow("default gate") << QString() << QStringList{"PERF_GDI_COUNT", "PERF_HANDLE_COUNT"};
    QTest::newRow("gate closed") << "0,1" << QStringList{};
}

// Dumpable properties that are not terminable: the post actions run on the
// real process, each over-limit property asks the crash-dump program for a
// dump of its own with a new trace identifier, and the process goes on.
void OverLimitTest::dumpsThroughTheDumper()
{
    QFETCH(QString, dumpPercent);
    QFETCH(QStringList, tags);
    TestEnv env;
    TestEnv::clearRegistry(); // "zyniu" absent: the gate decides
    if (!dumpPercent.isEmpty())
        TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("dumppercent"), dumpPercent);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn")); // as a start does
    ProcessPerformanceMonitor monitor;
    // Post actions run inside a monitoring pass; a cleared flag would be a
    // stop request, which ends each dump program's wait at once.
    monitor.arm();
    KMonitorRun run;
    run.properties = {makeProperty(MetricGdiCount, "GDI_COUNT", 9, true, false, true),
                      makeProperty(MetricUserObjectCount, "USER_OBJECT_COUNT", 9, false, false, true),
                      makeProperty(MetricHandleCount, "HANDLE_COUNT", 9, true, false, true)};
    KMonitorTestPeer(monitor).setRun(run);
    monitor.runPostActions();

    QStringList seenTags;
    QSet<QString> traceIds;
    for (const QJsonObject &start : JournalReader(env.journalDir()).records("faultsnap", "started")) {
        const QStringList arguments = start.value("args").toObject().value("arguments").toVariant().toStringList();
        QCOMPARE(arguments.value(0), QStringLiteral("-pid=%1").arg(GetCurrentProcessId()));
        for (const QString &argument : arguments) {
            if (argument.startsWith(QLatin1String("-dumptype=")))
                seenTags << argument.mid(10);
            if (argument.startsWith(QLatin1String("-traceid="))) {
                const QString id = argument.mid(9);
                QCOMPARE(id.size(), 38);
                QVERIFY(!QUuid(id).isNull());
                QCOMPARE(id, id.toLower());
                traceIds.insert(id);
            }
        }
    }
    QCOMPARE(seenTags, tags);
    QCOMPARE(traceIds.size(), tags.size());
    TestEnv::clearRegistry();
}

namespace {

// The host of the restart tests: it goes over a terminable private-bytes
// limit a second after its start and pumps pumpMs before it would quit.
QStringList overLimitHostScript(int pumpMs)
{
    return {QStringLiteral("pump 500"),
            QStringLiteral("accept zyn.exe \"zyn!/MEM_PRIVATEBYTES=64 /Terminable=MEM_PRIVATEBYTES /avgtimes=2 /qmxlog\""),
            QStringLiteral("pump 1000"), QStringLiteral("alloc 160"), QStringLiteral("pump %1").arg(pumpMs),
            QStringLiteral("quit")};
}

// Samples every two passes, one at the high rate confirms, and a restart
// quota of 2 in 60 minutes with the relaunch command given.
void setRestartingOverLimit(const QString &relaunch)
{
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("sampleRate"), 2000);
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("sampleRateHigh"), 1000);
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("userestart"),
                              QStringLiteral("2:60:") + QString::fromLatin1(relaunch.toUtf8().toBase64()));
}

// Waits (bounded) until the journal satisfies done, opening every host
// process as soon as it journals its start so its exit code can be read
// after it is gone.
template <typename Done>
bool followHosts(const JournalReader &journal, QMap<qint64, HANDLE> &hosts, Done done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        // The journal is read again on each round, and the map keeps one handle per process id. A
        // process that has already gone may give a null handle, which is stored too, so the map
        // still counts that host. The caller has to close the handles.
        for (const QJsonObject &record : journal.records(QStringLiteral("host"), QStringLiteral("started"))) {
            const qint64 pid = qint64(record.value("pid").toDouble());
            if (!hosts.contains(pid))
                hosts.insert(pid, OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)));
        }
        // Checked after the new hosts were added, so a condition on the size of hosts sees the
        // current round.
        if (done())
            return true;
        QTest::qWait(100);
    }
    return false;
}

// Returns 0 when there is no handle, when the process does not end within 30 seconds or when the
// code cannot be read. The callers expect 0xFFFFFFFF, so each of these cases fails their
// comparison.
quint32 exitCodeOf(HANDLE process)
{
    if (!process || WaitForSingleObject(process, 30000) != WAIT_OBJECT_0)
        return 0;
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) ? quint32(code) : 0;
}

} // namespace

// A host with a terminable private-memory limit and a restart quota of 2 in
// 60 minutes commits memory past the limit. Each over-limit is reported, the
// host ends itself with exit code 0xFFFFFFFF and the helper (launcher plus
// EntryPoint) starts it again with the expanded command; the third time the
// quota is used up, the report says "kill" and nobody starts it again.
void OverLimitTest::restartTwiceThenKill()
{
    TestEnv env;
    TestEnv::clearRegistry();
    const QStringList steps = overLimitHostScript(40000);
    const QString script = env.path(QStringLiteral("again.txt"));
    QVERIFY2(!script.contains(QLatin1Char(' ')), "the relaunch arguments are split at blanks");
    {
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(steps.join(QLatin1Char('\n')).toUtf8());
    }
    setRestartingOverLimit(QStringLiteral("$PATH_APP$ --script ") + script);

    HostProcess host(env);
    host.setScript(steps);
    QVERIFY(host.start());
    // The host's entries in both cloud-service client lists go before it
    // ends; another client's entry stays. (The host needs seconds before its
    // first over-limit can be confirmed, so these are in place in time.)
    const QString cloudKeys[] = {
        QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\zyncloudsvr\\Application Settings\\cloudsvrlist"),
        QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\zynpluginsvr\\Application Settings\\cloudsvrlist")};
    const QString hostEntry = QString::number(host.pid());
    for (const QString &key : cloudKeys) {
        TestEnv::setRegistryValue(key, hostEntry, 1);
        TestEnv::setRegistryValue(key, QStringLiteral("4"), 1);
    }
    QVERIFY(host.waitForFinished(120000));
    QCOMPARE(host.exitCode(), 0xFFFFFFFFu);
    for (const QString &key : cloudKeys) {
        QVERIFY2(!TestEnv::registryValue(key, hostEntry).isValid(), qPrintable(key));
        QCOMPARE(TestEnv::registryValue(key, QStringLiteral("4")).toInt(), 1);
    }

    JournalReader journal(env.journalDir());
    QMap<qint64, HANDLE> hosts;
    const auto threeReports = [&] {
        return journal.events(QStringLiteral("stability_procmon")).size() >= 3 && hosts.size() >= 3;
    };
    QVERIFY2(followHosts(journal, hosts, threeReports, 180000), "three over-limit reports from three hosts");
    QCOMPARE(hosts.size(), 3);
    for (auto it = hosts.cbegin(); it != hosts.cend(); ++it) {
        QCOMPARE(exitCodeOf(it.value()), 0xFFFFFFFFu);
        if (it.value())
            CloseHandle(it.value());
    }

    const QList<QJsonObject> reports = journal.events(QStringLiteral("stability_procmon"));
    QCOMPARE(reports.size(), 3);
    QStringList actions;
    for (const QJsonObject &report : reports) {
        const QJsonObject fields = report.value("fields").toObject();
        actions << fields.value("postact").toString();
        QCOMPARE(fields.value("overlimit").toString(), QStringLiteral("MEM_PRIVATEBYTES"));
        QCOMPARE(fields.value("times").toString(), QStringLiteral("1"));
        QVERIFY(fields.value("memprivatebytes").toString().toULongLong() > 64);
        QCOMPARE(fields.value("handlecount").toString(), QStringLiteral("-1"));
    }
    QCOMPARE(actions, (QStringList{"restart", "restart", "kill"}));

    // Two helper runs, each relaunching the host with the expanded command.
    const QList<QJsonObject> helperExits = journal.records(QStringLiteral("launcher"), QStringLiteral("exit"));
    QCOMPARE(helperExits.size(), 2);
    for (const QJsonObject &exit : helperExits)
        QCOMPARE(exit.value("args").toObject().value("code").toInt(-1), 0);
    QStringList relaunched;
    for (const QJsonObject &start : journal.records(QStringLiteral("lumo"), QStringLiteral("StartDetach"))) {
        const QJsonObject args = start.value("args").toObject();
        const QStringList arguments = args.value("arguments").toVariant().toStringList();
        if (arguments.value(0) == QLatin1String("Run")) {
            QCOMPARE(arguments.value(2), QStringLiteral("-restarthelper"));
            continue;
        }
        QCOMPARE(QDir::toNativeSeparators(args.value("program").toString()).toLower(),
                 QDir::toNativeSeparators(host.programPath()).toLower());
        QCOMPARE(arguments, (QStringList{"--script", script}));
        relaunched << args.value("program").toString();
    }
    QCOMPARE(relaunched.size(), 2);

    // Every host told the application and the host interface before it went.
    QCOMPARE(journal.records(QStringLiteral("host"), QStringLiteral("sendEndInfo")).size(), 3);
    for (const QJsonObject &call : journal.records(QStringLiteral("host"), QStringLiteral("sendEndInfo")))
        QCOMPARE(call.value("args").toObject().value("arg").toString(), QStringLiteral("lagscout"));
    const QList<QJsonObject> slotCalls = journal.records(QStringLiteral("host"), QStringLiteral("hostInterfaceCall"));
    QCOMPARE(slotCalls.size(), 3);
    for (const QJsonObject &call : slotCalls) {
        QCOMPARE(call.value("args").toObject().value("slot").toInt(), 13);
        QCOMPARE(call.value("args").toObject().value("arg").toInt(-1), 0);
    }

    const QStringList record = TestEnv::registryValue(pluginKeyPath() + QStringLiteral("\\zyn"),
                                                      QStringLiteral("restartedTimes"))
                                   .toString()
                                   .split(QLatin1Char(';'), QString::SkipEmptyParts);
    QCOMPARE(record.size(), 2);

    // What the suite's log shows of the three ends.
    const QStringList log = journal.logMessages();
    const auto count = [&log](const QString &prefix) {
        return int(std::count_if(log.cbegin(), log.cend(), [&](const QString &m) { return m.startsWith(prefix); }));
    };
    QCOMPARE(count(QStringLiteral("process monitor::sendinfo")), 3);
    QVERIFY(count(QStringLiteral("never restarted")) >= 1);
    QVERIFY(count(QStringLiteral("restartQuotaLeft: 1, previously used: ")) >= 1);
    QVERIFY(count(QStringLiteral("restartQuotaLeft: 0, previously used: ")) >= 1);
    QCOMPARE(count(QStringLiteral("restart: true")), 2);
    QCOMPARE(count(QStringLiteral("start process true with Run ")), 2);
    QCOMPARE(count(QStringLiteral("selfing killing")), 3);
    TestEnv::clearRegistry();
}

namespace {

// The figure of the steps after the commit point, from the host's own
// records: the pause ends 3000 ms after "selfing killing" and the commit
// follows at once; then sendEndInfo, the host interface and the process's
// end (its exit time as the system recorded it). Printed, not judged: it is
// mostly the host's own two entries and their journal writes.
void printStepsAfterTheCommit(const JournalReader &journal, HANDLE process)
{
    double selfing = 0;
    for (const QJsonObject &record : journal.records(QStringLiteral("qmxlite"))) {
        if (record.value("args").toObject().value("message").toString() == QLatin1String("selfing killing"))
            selfing = record.value("t").toDouble();
    }
    const auto first = [&journal](const char *call) {
        const QList<QJsonObject> records = journal.records(QStringLiteral("host"), QLatin1String(call));
        return records.isEmpty() ? 0.0 : records.first().value("t").toDouble();
    };
    FILETIME created, exited, kernel, user;
    double exitMs = 0;
    if (process && GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        const quint64 ticks = (quint64(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
        exitMs = double((ticks - 116444736000000000ULL) / 10000);
    }
    if (selfing == 0 || exitMs == 0) {
        qInfo("steps after the commit point: not measured (log line %s, exit time %s)", selfing ? "seen" : "missing",
              exitMs ? "read" : "unread");
        return;
    }
    const double commit = selfing + 3000;
    qInfo("steps after the commit point: sendEndInfo at +%.0f ms, host interface at +%.0f ms, process gone at +%.0f ms",
          first("sendEndInfo") - commit, first("hostInterfaceCall") - commit, exitMs - commit);
}

} // namespace

void OverLimitTest::stopAfterTheCommitPointStillEnds_data()
{
    QTest::addColumn<QString>("stopDuring");
    QTest::newRow("stop during sendEndInfo") << "sendEndInfo";
    QTest::newRow("stop during the host interface call") << "hostInterface";
}

// The host stops the monitor from inside the end's own steps, after the
// commit point: the end is not taken back. The host ends with 0xFFFFFFFF,
// the helper (through the launcher and EntryPoint) finds its request
// committed and relaunches it, and the relaunch is counted in the record.
void OverLimitTest::stopAfterTheCommitPointStillEnds()
{
    QFETCH(QString, stopDuring);
    TestEnv env;
    TestEnv::clearRegistry();
    env.set("STOP_DURING_END", stopDuring);
    const QString again = env.path(QStringLiteral("again.txt"));
    QVERIFY2(!again.contains(QLatin1Char(' ')), "the relaunch arguments are split at blanks");
    {
        QFile file(again);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("pump 500\nquit");
    }
    setRestartingOverLimit(QStringLiteral("$PATH_APP$ --script ") + again);
    HostProcess host(env);
    host.setScript(overLimitHostScript(40000));
    QVERIFY(host.start());
    const HANDLE watch = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(host.pid()));
    QVERIFY(host.waitForFinished(120000));
    QCOMPARE(host.exitCode(), 0xFFFFFFFFu);

    JournalReader journal(env.journalDir());
    printStepsAfterTheCommit(journal, watch);
    if (watch)
        CloseHandle(watch);
    const QList<QJsonObject> stops = journal.records(QStringLiteral("host"), QStringLiteral("stoppedDuringEnd"));
    QCOMPARE(stops.size(), 1);
    QVERIFY(stops.first().value("args").toObject().value("called").toBool());
    const QStringList log = journal.logMessages();
    QVERIFY2(!log.contains(QStringLiteral("post actions stopped")), qPrintable(log.join(QLatin1Char('\n'))));
    QCOMPARE(journal.records(QStringLiteral("host"), QStringLiteral("hostInterfaceCall")).size(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(!journal.records(QStringLiteral("launcher"), QStringLiteral("exit")).isEmpty(), 60000);
    QCOMPARE(journal.records(QStringLiteral("launcher"), QStringLiteral("exit")).first()
                 .value("args").toObject().value("code").toInt(-1), 0);
    QTRY_COMPARE_WITH_TIMEOUT(journal.records(QStringLiteral("host"), QStringLiteral("started")).size(), 2, 30000);
    const QStringList record = TestEnv::registryValue(pluginKeyPath() + QStringLiteral("\\zyn"),
                                                      QStringLiteral("restartedTimes"))
                                   .toString()
                                   .split(QLatin1Char(';'), QString::SkipEmptyParts);
    QCOMPARE(record.size(), 1);
    // The relaunched host runs its short script and quits by itself.
    QTRY_VERIFY_WITH_TIMEOUT(journal.records(QStringLiteral("host"), QStringLiteral("exit")).size() >= 1, 30000);
    TestEnv::clearRegistry();
}

void OverLimitTest::stopDuringEachStep_data()
{
    QTest::addColumn<int>("stopAt");
    // One dumpable, terminable property with quota left runs through every
    // step: processing, creating dump, dump, quota, launch, restart: true,
    // cloud, selfing killing, pause, commit, sendEndInfo, host, terminate.
    for (int step = 0; step < 13; ++step)
        QTest::newRow(qPrintable(QStringLiteral("stop during step %1").arg(step))) << step;
}

// The self-termination has one commit point. A stop during any step up to
// it (the commit decision included) lets no step that leaves something
// behind follow, and what the end had done already (the helper launch, the
// removal of the cloud-service entries) is taken back once. A stop during
// any step after it changes nothing: the end runs through to termination
// and nothing is taken back.
void OverLimitTest::stopDuringEachStep()
{
    QFETCH(int, stopAt);
    const QList<MonitoredProperty> properties{makeProperty(MetricGdiCount, "GDI_COUNT", 1, true, true, true)};
    RecordingEffects full;
    full.zyniu = true;
    full.quotaLeft = true;
    QVERIFY(runPostActionSteps(properties, full));
    QCOMPARE(full.steps.size(), 13);
    const int commitAt = int(full.steps.indexOf(QStringLiteral("commit")));
    QCOMPARE(full.steps.at(commitAt + 1), QStringLiteral("sendEndInfo"));

    RecordingEffects effects;
    effects.zyniu = true;
    effects.quotaLeft = true;
    effects.stopAt = stopAt;
    const bool terminated = runPostActionSteps(properties, effects);
    QCOMPARE(effects.steps.mid(0, stopAt + 1), full.steps.mid(0, stopAt + 1));
    if (stopAt > commitAt) {
        QVERIFY(terminated);
        QCOMPARE(effects.steps, full.steps);
        return;
    }
    QVERIFY(!terminated);
    const QStringList after = effects.steps.mid(stopAt + 1);
    const QStringList irreversible{"dump:PERF_GDI_COUNT", "launch", "cloud", "sendEndInfo", "host", "terminate"};
    for (const QString &step : after)
        QVERIFY2(!irreversible.contains(step), qPrintable(step + QStringLiteral(" after the stop")));
    const bool somethingToTakeBack = effects.steps.contains("launch") || effects.steps.contains("cloud");
    const int withdrawals = int(effects.steps.count("withdraw"));
    QVERIFY2(somethingToTakeBack ? withdrawals == 1 : withdrawals <= 1, qPrintable(effects.steps.join(", ")));
    QCOMPARE(after.last(), QStringLiteral("log:post actions stopped"));
}

namespace {

// Calls monitor.requestStop once seen() is true (bounded), from a thread of
// its own, as the controller's stop does while the monitor thread is busy.
class StopWhen
{
public:
    // The thread starts within the constructor. It holds the monitor by reference and a copy of
    // seen, so the monitor has to outlive this object.
    template <typename Seen>
    StopWhen(ProcessPerformanceMonitor &monitor, Seen seen)
        : m_thread([this, &monitor, seen] {
              QElapsedTimer clock;
              clock.start();
              // Ends when the object is destroyed or after 60 seconds, so a condition that never
              // comes true cannot keep the destructor's join waiting for ever.
              while (!m_done.load() && clock.elapsed() < 60000) {
                  if (seen()) {
                      // Set before the stop is requested. The post actions may return as soon as
                      // the request arrives, and the test then asks stopped() at once.
                      m_stopped = true;
                      monitor.requestStop(false);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    // Tells the thread to give up and waits for it. Without the join, destroying a std::thread
    // that is still joinable would end the program.
    ~StopWhen()
    {
        m_done = true;
        m_thread.join();
    }
    bool stopped() const { return m_stopped.load(); }

private:
    // Both flags must stay declared before m_thread. Members are initialized in this order, and
    // the thread uses the flags as soon as it is constructed.
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_stopped{false};
    std::thread m_thread;
};

const QString kCloudKeys[] = {
    QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\zyncloudsvr\\Application Settings\\cloudsvrlist"),
    QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\zynpluginsvr\\Application Settings\\cloudsvrlist")};

// A terminable property over its limit in this very process, with a restart
// configured and this process listed as a cloud-service client: if the post
// actions went on to the end, the test program would end here.
void prepareSelfTermination(ProcessPerformanceMonitor &monitor, bool dumpable, bool logEnabled = false)
{
    TestEnv::clearRegistry();
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    monitor.arm();
    KMonitorRun run;
    run.restartQuota = 2;
    run.restartWindow = 60;
    run.restartCommand = QStringLiteral("\"C:\\absent\\zyn.exe\" --again");
    run.properties = {makeProperty(MetricHandleCount, "HANDLE_COUNT", 9, true, true, dumpable)};
    run.logEnabled = logEnabled;
    KMonitorTestPeer(monitor).setRun(run);
    for (const QString &key : kCloudKeys)
        TestEnv::setRegistryValue(key, QString::number(GetCurrentProcessId()), 7);
}

// Serves both cases: things that were never touched and things that were undone look the same
// here. There must be no restart record, and each list must hold the original value under this
// process id.
void verifyNothingLeftBehind()
{
    QVERIFY(!TestEnv::registryValue(pluginKeyPath() + QStringLiteral("\\zyn"), QStringLiteral("restartedTimes"))
                 .isValid());
    for (const QString &key : kCloudKeys)
        QCOMPARE(TestEnv::registryValue(key, QString::number(GetCurrentProcessId())).toInt(), 7);
}

} // namespace

// The dump program outlives the stop; the dump's wait ends at the stop, and
// none of the end follows: no restart record, no helper, the cloud-service
// entries kept, and this process still here.
void OverLimitTest::stopDuringTheDumpLeavesNothingBehind()
{
    TestEnv env;
    // Keeps the dump program running for 20 seconds, so the post actions are still waiting for it
    // when the stop arrives.
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("20000"));
    ProcessPerformanceMonitor monitor;
    prepareSelfTermination(monitor, true);
    const QString journalDir = env.journalDir();
    {
        // The stop is triggered by the dump program's own start record. The inner scope joins the
        // stopping thread before the results are examined.
        StopWhen stop(monitor, [journalDir] {
            return !JournalReader(journalDir).records(QStringLiteral("faultsnap"), QStringLiteral("started")).isEmpty();
        });
        // Runs on the test's own thread and has to return. If the stop were ignored, the process
        // would end here.
        monitor.runPostActions();
        // Shows that the stop was really requested; a return for some other reason would prove
        // nothing.
        QVERIFY(stop.stopped());
    }
    verifyNothingLeftBehind();
    // Any start record at all is a failure, and the message names the program that was started.
    for (const QJsonObject &start : JournalReader(journalDir).records(QStringLiteral("lumo"), QStringLiteral("StartDetach")))
        QFAIL(qPrintable(QStringLiteral("a helper was started: ") + start.value("args").toObject().value("program").toString()));
    TestEnv::clearRegistry();
}


// The whole road in a host: its over-limit starts the real helper (the
// launcher with lagscout.dll), removes the host's cloud-service entries and
// pauses; a host thread stops the monitor a second into the pause. The host
// goes on and quits by itself; the helper finds its request cancelled and
// exits with 105 without ending or relaunching anything; the entries are
// back with their type and bytes and the record is as before (absent).
void OverLimitTest::stopInThePauseOfAHostCancelsItsHelper()
{
    TestEnv env;
    TestEnv::clearRegistry();
    env.set("STOP_AFTER_LOG", QStringLiteral("selfing killing"));
    env.set("STOP_AFTER_LOG_MS", QStringLiteral("1000"));
    setRestartingOverLimit(QStringLiteral("$PATH_APP$ --script C:\\absent.txt"));
    HostProcess host(env);
    host.setScript(overLimitHostScript(30000));
    QVERIFY(host.start());
    const QString entry = QString::number(host.pid());
    const KRegistryValue original = rawValue(REG_EXPAND_SZ, wideText(QStringLiteral("%APPDATA%\\zc")));
    for (const QString &key : kCloudKeys)
        QVERIFY(writeRegistryValue(userKey(key), entry, original));
    QVERIFY(host.waitForFinished(120000));
    QVERIFY2(host.exitCode() != 0xFFFFFFFFu, "the host ended itself after the stop");

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> stops = journal.records(QStringLiteral("qmxlite"), QStringLiteral("stoppedAfterLog"));
    QCOMPARE(stops.size(), 1);
    QVERIFY(stops.first().value("args").toObject().value("called").toBool());
    QVERIFY(journal.records(QStringLiteral("host"), QStringLiteral("sendEndInfo")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!journal.records(QStringLiteral("launcher"), QStringLiteral("exit")).isEmpty(), 30000);
    QCOMPARE(journal.records(QStringLiteral("launcher"), QStringLiteral("exit")).first()
                 .value("args").toObject().value("code").toInt(-1), int(RestartHelperCancelled));
    QCOMPARE(journal.records(QStringLiteral("host"), QStringLiteral("started")).size(), 1);
    for (const QString &key : kCloudKeys) {
        const KRegistryValue now = readRegistryValue(userKey(key), entry);
        QVERIFY2(now == original, qPrintable(key + QStringLiteral(": ") + describe(now)));
    }
    QVERIFY(!TestEnv::registryValue(pluginKeyPath() + QStringLiteral("\\zyn"), QStringLiteral("restartedTimes"))
                 .isValid());
    QSettings tickets(QStringLiteral("HKEY_CURRENT_USER\\") + pluginKeyPath() + QStringLiteral("\\restartRequests"),
                      QSettings::NativeFormat);
    QVERIFY2(tickets.childKeys().isEmpty(), qPrintable(tickets.childKeys().join(QLatin1Char(' '))));
    const QStringList log = journal.logMessages();
    QVERIFY(std::any_of(log.cbegin(), log.cend(), [](const QString &line) {
        return line.startsWith(QLatin1String("restart withdrawn: request ")) && line.endsWith(QLatin1String(" cancelled"));
    }));
    TestEnv::clearRegistry();
}

void OverLimitTest::stopInThePauseLeavesNothingBehind_data()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("othersWrite"); // another writer changes the entries and the record in the pause
    QTest::newRow("REG_SZ @client") << quint32(REG_SZ) << wideText(QStringLiteral("@client")) << false;
    QTest::newRow("REG_EXPAND_SZ") << quint32(REG_EXPAND_SZ) << wideText(QStringLiteral("%SystemRoot%\\zc.exe"))
                                   << false;
    QTest::newRow("REG_BINARY 010203") << quint32(REG_BINARY) << QByteArray("\x01\x02\x03", 3) << false;
    QTest::newRow("REG_DWORD 7, another writer in the pause") << quint32(REG_DWORD) << dword(7) << true;
}

// A stop in the 3 s pause before the end, after the helper was started, the
// restart counted and this process's cloud-service entries removed. Every
// value comes back with its type and bytes, the restart record byte for
// byte, the helper's ticket is gone (so no helper ends or relaunches this
// process), and no process is ended by number: the runtime hands back a
// number that names an unrelated process, as a reused one would, and the
// library never even asks for it. When another writer changed the entries
// in the pause (7 to 8) and appended to the record, its values stay and
// only this process's own time leaves the record.
void OverLimitTest::stopInThePauseLeavesNothingBehind()
{
    QFETCH(quint32, type);
    QFETCH(QByteArray, data);
    QFETCH(bool, othersWrite);
    TestEnv env;
    const QString faultsnap = env.binDir() + QStringLiteral("\\faultsnap.exe");
    ChildProgram unrelated;
    QVERIFY(unrelated.start(faultsnap, {QStringLiteral("-unrelated")}, QString(),
                            {{QStringLiteral("LAGSCOUT_FAULTSNAP_SLEEP_MS"), QStringLiteral("60000")}}));
    env.set("STARTDETACH_REPORT_PID", QString::number(unrelated.pid()));
    // The helper: a stand-in that stays, and checks nothing.
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("60000"));
    env.set("LAUNCHER", faultsnap);
    ProcessPerformanceMonitor monitor;
    prepareSelfTermination(monitor, false, true);

    const QString entry = QString::number(GetCurrentProcessId());
    const KRegistryValue original = rawValue(type, data);
    for (const QString &key : kCloudKeys)
        QVERIFY(writeRegistryValue(userKey(key), entry, original));
    const KRegistryKeyPath appKey = userKey(pluginKeyPath() + QStringLiteral("\\zyn"));
    const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch());
    // The first entry is older than the record keeps, so the launch's own
    // rewrite differs from it.
    const KRegistryValue record =
        rawValue(REG_SZ, wideText(formatRestartRecord({now - 4 * 24 * 3600 * 1000ULL, now - 120000})));
    QVERIFY(writeRegistryValue(appKey, QStringLiteral("restartedTimes"), record));

    const KRegistryValue theirs = rawValue(REG_DWORD, dword(8));
    QList<quint64> othersRecord;
    const QString journalDir = env.journalDir();
    // Half a second into the 3 s pause the log stand-in's own thread calls
    // lagscoutTestStop: the other writer, then the stop.
    env.set("STOP_AFTER_LOG", QStringLiteral("selfing killing"));
    env.set("STOP_AFTER_LOG_MS", QStringLiteral("500"));
    std::atomic<bool> stopped{false};
    const int returnedBefore = testStopsReturned.load();
    testStop = [&] {
        if (othersWrite) {
            for (const QString &key : kCloudKeys)
                writeRegistryValue(userKey(key), entry, theirs);
            othersRecord =
                parseRestartRecord(TestEnv::registryValue(appKey.subKey, QStringLiteral("restartedTimes")).toString());
            othersRecord.append(quint64(QDateTime::currentMSecsSinceEpoch()) + 1);
            TestEnv::setRegistryValue(appKey.subKey, QStringLiteral("restartedTimes"), formatRestartRecord(othersRecord));
        }
        monitor.requestStop(false);
        stopped = true;
    };
    monitor.runPostActions();
    QVERIFY(stopped.load());
    QTRY_VERIFY_WITH_TIMEOUT(testStopsReturned.load() > returnedBefore, 10000);
    testStop = nullptr;
    QVERIFY(!monitor.endCommitted());
    QVERIFY2(unrelated.isRunning(), "a process named by a number was ended");

    const KRegistryValue recordNow = readRegistryValue(appKey, QStringLiteral("restartedTimes"));
    if (othersWrite) {
        QCOMPARE(othersRecord.size(), 3); // the recent entry, ours and theirs (the old one was pruned)
        QList<quint64> expected = othersRecord;
        expected.removeAt(1);
        QCOMPARE(parseRestartRecord(TestEnv::registryValue(appKey.subKey, QStringLiteral("restartedTimes")).toString()),
                 expected);
    } else {
        QVERIFY2(recordNow == record, qPrintable(describe(recordNow)));
    }

    for (const QString &key : kCloudKeys) {
        const KRegistryValue now = readRegistryValue(userKey(key), entry);
        const KRegistryValue expected = othersWrite ? theirs : original;
        QVERIFY2(now == expected, qPrintable(key + QStringLiteral(": ") + describe(now)));
    }
    const QList<QJsonObject> starts =
        JournalReader(journalDir).records(QStringLiteral("lumo"), QStringLiteral("StartDetach"));
    QCOMPARE(starts.size(), 1);
    const QJsonObject args = starts.first().value("args").toObject();
    QVERIFY(args.value("started").toBool());
    QVERIFY(!args.value("pidRequested").toBool());
    const QStringList helperArgs = args.value("arguments").toVariant().toStringList();
    QCOMPARE(helperArgs.size(), 6);
    const QString ticket = helperArgs.at(5).mid(int(strlen("-restartticket=")));
    QVERIFY(validRestartTicket(ticket));
    QCOMPARE(restartTicketState(ticket), RestartTicketState::Absent);
    unrelated.kill();
    // The stand-in helper checks nothing; it is ended here.
    const DWORD helper = DWORD(args.value("childPid").toDouble());
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, helper)) {
        TerminateProcess(process, 0);
        CloseHandle(process);
    }
    TestEnv::clearRegistry();
}

QTEST_GUILESS_MAIN(OverLimitTest)
#include "tst_overlimit.moc"
