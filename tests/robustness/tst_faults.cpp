// Faults in the monitor's surroundings, each injected into one end-to-end run
// of the host application stand-in: a companion library or program of the
// suite missing, the data-collection service absent, a dump program that
// outlives its wait, a temporary directory that cannot be created, settings
// of the wrong type. In every case the host must run its script to the end
// and quit normally, and every hang must still be seen through to its
// recovery by whatever reporting road the fault leaves open.
//
// Each row prints one "fault ..." line with what was injected and what the
// monitor still did; scripts/robustness.sh collects them.
#include <QtTest>

#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/testenv.h"

namespace {

using Environment = QMap<QByteArray, QString>; // LAGSCOUT_<name> -> value; "@dir" and "@missing" expand below

QString appKey() { return pluginKeyPath() + QStringLiteral("\\zyn"); }

// Timings short enough for a hang of 20 s to pass the response timeout and
// the detection timeout, in the plug-in key; the row's own values go to the
// application subkey, where a present value wins.
void writeSettings(const QVariantMap &appValues)
{
    TestEnv::clearRegistry();
    const QVariantMap quick{{"responseRate", 5000},        {"responseRateHigh", 1000},
                            {"responseTimeoutRate", 3000}, {"detectionTimeoutRate", 6000},
                            {"highFreqDetEnabled", 0},     {"responseMaxTimes", 50},
                            {"responseMaxDayTimes", 50},   {"responseDumpPercent", "1,1"},
                            {"responseDumpMaxDayTimes", 100}};
    for (auto it = quick.constBegin(); it != quick.constEnd(); ++it)
        TestEnv::setRegistryValue(pluginKeyPath(), it.key(), it.value());
    for (auto it = appValues.constBegin(); it != appValues.constEnd(); ++it)
        TestEnv::setRegistryValue(appKey(), it.key(), it.value());
}

class TempRedirect
{
public:
    explicit TempRedirect(const QString &dir) : m_temp(qgetenv("TEMP")), m_tmp(qgetenv("TMP"))
    {
        if (dir.isEmpty())
            return;
        m_active = true;
        qputenv("TEMP", dir.toLocal8Bit());
        qputenv("TMP", dir.toLocal8Bit());
    }
    ~TempRedirect()
    {
        if (!m_active)
            return;
        qputenv("TEMP", m_temp);
        qputenv("TMP", m_tmp);
    }

private:
    QByteArray m_temp, m_tmp;
    bool m_active = false;
};

int responseEvents(const JournalReader &journal, const QString &type)
{
    int n = 0;
    for (const QJsonObject &event : journal.events(QStringLiteral("stability_procmonresponse")))
        n += event.value("fields").toObject().value("resptype").toString() == type ? 1 : 0;
    return n;
}

int logLinesStartingWith(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

int logLinesContaining(const QStringList &lines, const QString &fragment)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.contains(fragment) ? 1 : 0;
    return n;
}

} // namespace

class FaultsTest : public QObject
{
    Q_OBJECT
private slots:
    void cleanupTestCase() { TestEnv::clearRegistry(); }
    void monitoringSurvivesFault_data();
    void monitoringSurvivesFault();
};

void FaultsTest::monitoringSurvivesFault_data()
{
    QTest::addColumn<Environment>("environment");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("temp"); // "" keeps TEMP; "@unwritable" a path that cannot be created;
                                       // "@vintracache" a folder with telemetry waiting for upload
    QTest::addColumn<int>("hangs");
    QTest::addColumn<int>("pumpAfterMs");
    QTest::addColumn<bool>("logExpected");    // the log library is reachable
    QTest::addColumn<bool>("eventsExpected"); // the service is there and the report gate open
    QTest::addColumn<QString>("logFragment"); // a line the fault must leave in the log, or ""
    QTest::addColumn<QString>("silentSource"); // a stand-in the fault keeps out of reach, or ""

    const Environment none;
    const QVariantMap defaults;
    QTest::newRow("no fault") << none << defaults << "" << 1 << 3000 << true << true << "" << "";
    QTest::newRow("qmxlite.dll absent from the framework directory")
        << Environment{{"FRAMEWORKS", "@dir"}} << defaults << "" << 1 << 3000 << false << true << "" << "";
    QTest::newRow("vintrasdk plug-in missing")
        << Environment{{"PLUGIN_VINTRASDK", "@dir"}} << defaults << "" << 1 << 3000 << true << true << ""
        << "vintrasdk";
    QTest::newRow("ktracecap plug-in missing")
        << Environment{{"PLUGIN_KTRACECAP", "@dir"}} << defaults << "" << 1 << 3000 << true << true
        << "stopTraceCapord hKtraceCap is null" << "ktracecap";
    QTest::newRow("faultsnap.exe missing from the resources")
        << Environment{{"RESOURCES", "@dir"}} << defaults << "" << 1 << 3000 << true << true << ""
        << "faultsnap";
    // Telemetry left in the cache makes the start hand it to the launcher.
    QTest::newRow("launcher missing")
        << Environment{{"LAUNCHER", "@missing"}} << defaults << "@vintracache" << 1 << 3000 << true << true << ""
        << "";
    QTest::newRow("data-collection service null")
        << Environment{{"DC_NULL", "1"}} << defaults << "" << 1 << 3000 << true << false << "" << "";
    // The dump program stays 25 s, past the 15 s the monitor waits; the
    // second hang shows that the probe went on after it.
    QTest::newRow("dump program outlives its wait")
        << Environment{{"FAULTSNAP_SLEEP_MS", "25000"}} << defaults << "" << 2 << 20000 << true << true << "" << "";
    QTest::newRow("temporary directory cannot be created")
        << none << defaults << "@unwritable" << 1 << 3000 << true << true << "" << "";

    // Numbers read from strings convert to 0, and the zero rules apply:
    // scans every 5 ticks, no response or detection timeout, a re-check
    // every pass; the event quotas read 0 too, so the hang reaches the log
    // and no event is admitted.
    const QVariantMap stringsForNumbers{
        {"responseRate", "fast"},         {"responseRateHigh", "1s"},    {"responseTimeoutRate", "3 s"},
        {"detectionTimeoutRate", "six"},  {"sampleRate", "x"},           {"sampleRateHigh", "-"},
        {"stackCmpMaxOffset", "two"},     {"responseMaxTimes", "many"},  {"responseMaxDayTimes", "lots"},
        {"responseLagMaxTimes", "?"},     {"responseDumpMaxTimes", "!"}, {"responseDumpMaxDayTimes", ""},
        {"responseInfoDate", "today"},    {"responseDumpDate", "now"},   {"responseDumpDayTimes", "1e3"}};
    QTest::newRow("strings where numbers are expected")
        << none << stringsForNumbers << "" << 1 << 3000 << true << false << "" << "";
    // A number where a gate or a switch text is expected: "1" is one part,
    // so the report gate stays closed and no event is posted.
    const QVariantMap numbersForTexts{
        {"infopercent", 1},         {"responseDumpPercent", 1000},       {"responseDumpEnable", 7},
        {"responseHighFreqDetPercent", 10}, {"responseStartStackWalkPercent", 0},
        {"responseRecoverDumpPercent", 1},  {"dumppercent", 5},      {"highFreqDetEnabled", 2},
        {"sampleProperties", 3},    {"userestart", 12},                  {"terminable", 1},
        {"dumpable", 9},            {"cpuCoreLimit", 50},                {"restartedTimes", 4}};
    QTest::newRow("numbers where texts are expected")
        << none << numbersForTexts << "" << 1 << 3000 << true << false << "" << "";
    const QVariantMap garbageGates{
        {"infopercent", ",,,1,1"},           {"responseDumpPercent", "1,0"},
        {"responseRecoverDumpPercent", "x,y"}, {"responseHighFreqDetPercent", "-1,-1"},
        {"responseStartStackWalkPercent", "1,"}, {"dumppercent", "99999999999,1"},
        {"highFreqDetEnabled", "garbage"},   {"responseDumpEnable", "\"1\""}};
    // ",,,1,1" still holds exactly two non-empty parts and opens the report
    // gate; the dump gate "1,0" has a zero divisor and stays closed.
    QTest::newRow("garbage gate texts") << none << garbageGates << "" << 1 << 3000 << true << true << ""
                                        << "faultsnap";
}

void FaultsTest::monitoringSurvivesFault()
{
    QFETCH(Environment, environment);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, temp);
    QFETCH(int, hangs);
    QFETCH(int, pumpAfterMs);
    QFETCH(bool, logExpected);
    QFETCH(bool, eventsExpected);
    QFETCH(QString, logFragment);
    QFETCH(QString, silentSource);

    TestEnv env;
    QVERIFY(env.isValid());
    QStringList injected;
    QString launcherPath;
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it) {
        QString value = it.value();
        if (value == QLatin1String("@dir")) {
            value = env.path(QStringLiteral("empty-") + QString::fromLatin1(it.key()).toLower());
            QVERIFY(QDir().mkpath(value));
        } else if (value == QLatin1String("@missing")) {
            value = env.path(QStringLiteral("missing\\launcher.exe"));
            launcherPath = value;
        }
        env.set(it.key().constData(), value);
        injected << QStringLiteral("LAGSCOUT_%1=%2").arg(QString::fromLatin1(it.key()), value);
    }
    // A file where the temporary directory's parent should be: nothing
    // below it can ever be created.
    QString tempDir;
    if (temp == QLatin1String("@unwritable")) {
        QFile blocker(env.path("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        tempDir = env.path("blocker\\temp");
        injected << QStringLiteral("TEMP=%1").arg(tempDir);
    } else if (temp == QLatin1String("@vintracache")) {
        tempDir = env.path("temp");
        QVERIFY(QDir(tempDir).mkpath(QStringLiteral("QMX_VintraCache_Dir")));
        QFile pending(tempDir + QStringLiteral("\\QMX_VintraCache_Dir\\pending.cache"));
        QVERIFY(pending.open(QIODevice::WriteOnly));
        pending.write("telemetry waiting for upload");
        pending.close();
        injected << QStringLiteral("TEMP=%1 (with a telemetry cache)").arg(tempDir);
    }
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        injected << QStringLiteral("%1=%2(%3)").arg(it.key(), it.value().toString(), QString::fromLatin1(it.value().typeName()));
    writeSettings(settings);
    TempRedirect redirect(tempDir);

    HostProcess host(env);
    QStringList script{"pump 500", "accept zyn.exe \"zyn!/PRESPONSE_TIME /qmxlog\"", "pump 1500"};
    for (int i = 0; i < hangs; ++i)
        script << "hang 20000" << QStringLiteral("pump %1").arg(pumpAfterMs);
    // The script's end quits the application (aboutToQuit reaches the
    // monitor's term) and journals "scriptEnd".
    host.setScript(script);
    const bool ended = host.run(60000 + hangs * (20000 + pumpAfterMs) + 30000);

    JournalReader journal(env.journalDir());
    const QStringList log = journal.logMessages();
    const int loggedRecoveries = logLinesStartingWith(log, QStringLiteral("ResponseTimeout Recovered, time: "));
    const int loggedDetections = logLinesStartingWith(log, QStringLiteral("ResponseTimeout Detected, time: "));
    const int reportedRecoveries = responseEvents(journal, QStringLiteral("0"));
    const int reportedDetections = responseEvents(journal, QStringLiteral("1"));
    const int dumpers = journal.records(QStringLiteral("faultsnap"), QStringLiteral("started")).size();
    const int scriptEnds = journal.records(QStringLiteral("host"), QStringLiteral("scriptEnd")).size();
    QMap<QString, int> bySource;
    for (const QJsonObject &record : journal.records())
        bySource[record.value(QStringLiteral("src")).toString()] += 1;
    QStringList sources;
    for (auto it = bySource.cbegin(); it != bySource.cend(); ++it)
        sources << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
    qInfo().noquote() << QStringLiteral("fault \"%1\" injected [%2] host-ended %3 exit %4 script-end %5 hangs %6 "
                                        "logged-detected %7 logged-recovered %8 events-detection %9 "
                                        "events-recovered %10 dump-programs %11 journal {%12}")
                             .arg(QString::fromLatin1(QTest::currentDataTag()), injected.join(QLatin1Char(' ')))
                             .arg(ended).arg(host.exitCode()).arg(scriptEnds).arg(hangs)
                             .arg(loggedDetections).arg(loggedRecoveries).arg(reportedDetections)
                             .arg(reportedRecoveries).arg(dumpers).arg(sources.join(QLatin1Char(' ')));

    // The host was neither crashed nor hung by the fault.
    QVERIFY2(ended, "the host did not end by itself");
    QCOMPARE(host.exitCode(), 0u);
    QCOMPARE(scriptEnds, 1);
    // Every hang was followed to its recovery on the roads left open, and
    // the closed ones stayed closed (so the fault was really in place).
    if (logExpected) {
        QCOMPARE(loggedRecoveries, hangs);
        QVERIFY(loggedDetections >= hangs);
    } else {
        QVERIFY2(log.isEmpty(), qPrintable(log.join('\n')));
    }
    if (eventsExpected)
        QCOMPARE(reportedRecoveries, hangs);
    else
        QCOMPARE(journal.events(QStringLiteral("stability_procmonresponse")).size(), 0);
    if (!logFragment.isEmpty())
        QVERIFY2(logLinesContaining(log, logFragment) > 0, qPrintable(log.join('\n')));
    if (!silentSource.isEmpty())
        QCOMPARE(bySource.value(silentSource), 0);
    // A dump program past its wait is killed before it can finish; the
    // next hang's dump is tried all the same.
    if (environment.contains("FAULTSNAP_SLEEP_MS")) {
        QCOMPARE(dumpers, hangs);
        QCOMPARE(journal.records(QStringLiteral("faultsnap"), QStringLiteral("finished")).size(), 0);
    }
    // A missing launcher: the upload's start was tried with that path and
    // failed, and nothing else came of it.
    if (environment.contains("LAUNCHER")) {
        int refused = 0;
        for (const QJsonObject &start : journal.records(QStringLiteral("lumo"), QStringLiteral("StartDetach"))) {
            const QJsonObject args = start.value(QStringLiteral("args")).toObject();
            refused += args.value(QStringLiteral("program")).toString() == launcherPath
                    && !args.value(QStringLiteral("started")).toBool() ? 1 : 0;
        }
        QVERIFY(refused >= 1);
    }
}

// Every row runs a real host for half a minute or more, so the table as a
// whole outlasts QtTest's default five minutes per test function.
int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "1500000");
    QCoreApplication app(argc, argv);
    FaultsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_faults.moc"
