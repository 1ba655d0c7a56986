// The exports of lagscout.dll called from several host threads at once, in
// the host stand-in: a program of its own, as its start and transfer cycles
// and the random lifecycle rounds take most of a minute. Both are bounded by
// their count or their time, whichever comes first, and say how far they
// got; the guard of a host run only catches a host that stopped making
// progress.
#include <QtTest>
#include <QJsonDocument>

#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include "pluginhostfixtures.h"

using namespace pluginhost;

namespace {

// A figure the robustness command sets through the environment, or the
// suite's short form.
int fromEnvironment(const char *name, int shortForm)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : shortForm;
}

quint32 seedFromEnvironment()
{
    return qEnvironmentVariableIsSet("LAGSCOUT_SEED") ? quint32(qEnvironmentVariableIntValue("LAGSCOUT_SEED"))
                                                      : 20261225u;
}

} // namespace

class PluginStressTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { TestEnv::clearRegistry(); }
    void cleanup() { TestEnv::clearRegistry(); }
    void exportsFromConcurrentHostThreads();
    void lifecycleInRandomOrderThroughExports();
    void stopsInTheDumpWaitOfAnOverLimitStorm();
};

// The host calls the exports from any thread at any moment: its UI thread
// starts and transfers while two other threads stop and query. The host
// must live, every message be answered, and every monitor thread be gone
// at the end.
void PluginStressTest::exportsFromConcurrentHostThreads()
{
    const int cycles = 10000;
    const int boundSeconds = 60;
    TestEnv env;
    HostProcess host(env);
    host.setScript({QStringLiteral("measure before"),
                    QStringLiteral("stress %1 %2 %3").arg(cycles).arg(boundSeconds).arg(monitoringStart),
                    QStringLiteral("measure after"), QStringLiteral("quit")});
    QElapsedTimer clock;
    clock.start();
    QVERIFY(host.run(hostGuardMs * 2));
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);
    const QList<QJsonObject> stress = hostRecords(journal, "stress");
    QCOMPARE(stress.size(), 1);
    const QJsonObject figures = stress.first();
    const int reached = figures.value("cycles").toInt();
    qInfo("%d of %d cycles (bound %d s) in %lld ms; %d stops and %d queries from the other threads", reached, cycles,
          boundSeconds, clock.elapsed(), figures.value("stops").toInt(), figures.value("queries").toInt());
    QVERIFY(reached > 0);
    QCOMPARE(figures.value("taken").toInt(), reached);
    QCOMPARE(figures.value("transfers").toInt(), reached);
    QCOMPARE(figures.value("badQueries").toInt(), 0);
    QVERIFY(figures.value("queries").toInt() > 0);
    const QMap<QString, int> threads = threadCounts(journal);
    QCOMPARE(threads.value("after"), threads.value("before"));
}

// Rounds of an application object's life with three host threads calling
// every export (EntryPoint among them) in a seeded random order while the
// object is made, runs, quits, is destroyed and is gone; a first call from a
// worker before each application exists, quits posted from the host
// threads, and the library freed after done() at the end: every answer as
// promised (a "Do" handled only once monitoring has stopped), no crash, no
// stall, and every round ends with the threads it began with.
void PluginStressTest::lifecycleInRandomOrderThroughExports()
{
    const int seconds = fromEnvironment("LAGSCOUT_CHAOS_SECONDS", 20);
    const quint32 seed = seedFromEnvironment();
    TestEnv env;
    HostProcess host(env);
    // With the log switch on, a monitor thread still running at a stop's
    // bound leaves a line.
    host.setArguments({QStringLiteral("--chaos"), QString::number(seconds), QString::number(seed),
                       monitoringStart + QStringLiteral(" /qmxlog")});
    QVERIFY(host.run(seconds * 1000 + hostGuardMs));
    JournalReader journal(env.journalDir());
    QVERIFY2(hostRecords(journal, "chaosStalled").isEmpty(), "no call came back for 60 s");
    QCOMPARE(host.exitCode(), 0u);
    const QList<QJsonObject> chaos = hostRecords(journal, "chaos");
    QCOMPARE(chaos.size(), 1);
    const QJsonObject f = chaos.first();
    qInfo("seed %u, %d s: %d rounds, %.0f calls (%.0f starts, %.0f transfers of which %.0f not taken, %.0f queries, "
          "%.0f stops, %.0f EntryPoint, %.0f quits), %.0f bad answers, threads %d at the first round's end and %d at "
          "the last, %d rounds off",
          seed, seconds, f.value("rounds").toInt(), f.value("calls").toDouble(), f.value("starts").toDouble(),
          f.value("transfers").toDouble(), f.value("transfersNotTaken").toDouble(), f.value("queries").toDouble(),
          f.value("stops").toDouble(), f.value("entries").toDouble(), f.value("quits").toDouble(),
          f.value("badAnswers").toDouble(), f.value("threadsBaseline").toInt(), f.value("threadsEnd").toInt(),
          f.value("roundsOffBaseline").toInt());
    int keptRunning = 0;
    for (const QJsonObject &line : journal.records(QStringLiteral("qmxlite"), QStringLiteral("log")))
        keptRunning += argsOf(line).value("message").toString().contains(QLatin1String("monitor thread still running"));
    qInfo("monitor thread still running at a stop's bound (kept, never forced) %d times; %d rounds off at once",
          keptRunning, f.value("roundsOffAtOnce").toInt());
    for (const QJsonObject &off : hostRecords(journal, "chaosRoundOff"))
        qInfo("round %d ended with %d threads, %d after %d ms more", off.value("round").toInt(),
              off.value("threads").toInt(), off.value("threadsLater").toInt(), off.value("waitedMs").toInt());
    QVERIFY(f.value("libraryLoaded").toBool());
    QVERIFY(f.value("rounds").toInt() > 1);
    QCOMPARE(f.value("badAnswers").toDouble(), 0.0);
    QCOMPARE(f.value("roundsOffBaseline").toInt(), 0);
    QCOMPARE(f.value("threadsEnd").toInt(), f.value("threadsBaseline").toInt());
    QVERIFY(f.value("freed").toBool());
}

// An over-limit storm: every start soon has the monitor thread wait for a
// dump program that would outlive the wait; two host threads each send a
// stop (StopMonitoring or a "Do") once a dump program runs (in its launch,
// its start-up or the steady wait) and a start within 0.1 s after it, pair
// after pair. Every call comes back (a watchdog
// in the host records a stall of 40 s without one), every answer is as
// promised, every dump program is killed and reaped, and the threads come
// back to what one start and "Do" leave.
void PluginStressTest::stopsInTheDumpWaitOfAnOverLimitStorm()
{
    const int pairs = fromEnvironment("LAGSCOUT_STORM_PAIRS", 12);
    const quint32 seed = seedFromEnvironment();
    TestEnv env;
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("120000"));
    // A sample every two passes, one at the high rate confirms.
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("sampleRate"), 2000);
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("sampleRateHigh"), 1000);
    HostProcess host(env);
    host.setArguments({QStringLiteral("--storm"), QString::number(pairs), QString::number(seed)});
    QElapsedTimer clock;
    clock.start();
    // The host's watchdog catches a stall; this guard only a host that
    // never gets going.
    QVERIFY(host.run(pairs * 30000 + hostGuardMs));
    JournalReader journal(env.journalDir());
    const QList<QJsonObject> stalled = hostRecords(journal, "stormStalled");
    QVERIFY2(stalled.isEmpty(),
             stalled.isEmpty() ? "" : QJsonDocument(stalled.first()).toJson(QJsonDocument::Compact).constData());
    QCOMPARE(host.exitCode(), 0u);
    const QList<QJsonObject> storm = hostRecords(journal, "storm");
    QCOMPARE(storm.size(), 1);
    const QJsonObject f = storm.first();
    int keptRunning = 0;
    for (const QJsonObject &line : journal.records(QStringLiteral("qmxlite"), QStringLiteral("log")))
        keptRunning += argsOf(line).value("message").toString().contains(QLatin1String("monitor thread still running"));
    qInfo("seed %u: %.0f pairs in %lld ms, %.0f stops in the dump wait (%.0f StopMonitoring, the rest \"Do\"; "
          "%.0f \"Do\" in all with the two around the storm, %.0f not taken), %.0f starts, %d dump programs seen, %.0f waits for one ran out; longest StopMonitoring %.0f ms, "
          "\"Do\" %.0f ms, start %.0f ms; kept at a stop's bound %d times; threads %d at the baseline, %d after the "
          "storm, %d after %d ms",
          seed, f.value("pairs").toDouble(), clock.elapsed(), f.value("stopsInDumpWait").toDouble(),
          f.value("stopMonitorings").toDouble(), f.value("transfers").toDouble(),
          f.value("transfersNotTaken").toDouble(), f.value("starts").toDouble(),
          f.value("dumpPrograms").toInt(),
          f.value("dumpWaitsRanOut").toDouble(), f.value("longestStopMs").toDouble(),
          f.value("longestTransferMs").toDouble(), f.value("longestStartMs").toDouble(), keptRunning,
          f.value("threadsBaseline").toInt(), f.value("threadsAfterStorm").toInt(), f.value("threadsEnd").toInt(),
          f.value("settleMs").toInt());
    QVERIFY(f.value("libraryLoaded").toBool());
    QVERIFY(f.value("pairs").toDouble() >= pairs);
    // Every start after a stop in the dump wait (taken again while the
    // stopped thread still ended) led to monitoring and its next dump.
    QCOMPARE(f.value("dumpWaitsRanOut").toDouble(), 0.0);
    QCOMPARE(f.value("badAnswers").toDouble(), 0.0);
    QVERIFY(!f.value("dumpProgramLeft").toBool());
    for (const QJsonObject &dumper : journal.records(QStringLiteral("faultsnap"), QStringLiteral("started")))
        QVERIFY(processHasEnded(quint32(dumper.value("pid").toDouble())));
    QVERIFY(journal.records(QStringLiteral("faultsnap"), QStringLiteral("finished")).isEmpty());
    QVERIFY2(f.value("threadsEnd").toInt() == f.value("threadsBaseline").toInt(),
             qPrintable(f.value("threadList").toString()));
}

QTEST_GUILESS_MAIN(PluginStressTest)
#include "tst_pluginstress.moc"
