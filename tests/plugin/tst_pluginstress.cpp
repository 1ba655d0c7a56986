// The exports of lagscout.dll called from several host threads at once, in
// the host stand-in: a program of its own, as its ten thousand start and
// transfer cycles take most of a minute.
#include <QtTest>

#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include "pluginhostfixtures.h"

using namespace pluginhost;

class PluginStressTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { TestEnv::clearRegistry(); }
    void cleanup() { TestEnv::clearRegistry(); }
    void exportsFromConcurrentHostThreads();
};

// The host calls the exports from any thread at any moment: its UI thread
// starts and transfers while two other threads stop and query. The host
// must live, every message be answered, and every monitor thread be gone
// at the end.
void PluginStressTest::exportsFromConcurrentHostThreads()
{
    const int cycles = 10000;
    TestEnv env;
    HostProcess host(env);
    host.setScript({QStringLiteral("measure before"), QStringLiteral("stress %1 %2").arg(cycles).arg(monitoringStart),
                    QStringLiteral("measure after"), QStringLiteral("quit")});
    QElapsedTimer clock;
    clock.start();
    QVERIFY(host.run(hostGuardMs * 2)); // inside the test function's own time-out
    JournalReader journal(env.journalDir());
    checkEndedCleanly(host, journal);
    const QList<QJsonObject> stress = hostRecords(journal, "stress");
    QCOMPARE(stress.size(), 1);
    const QJsonObject figures = stress.first();
    qInfo("%d cycles in %lld ms; %d stops and %d queries from the other threads", cycles, clock.elapsed(),
          figures.value("stops").toInt(), figures.value("queries").toInt());
    QCOMPARE(figures.value("taken").toInt(), cycles);
    QCOMPARE(figures.value("transfers").toInt(), cycles);
    QCOMPARE(figures.value("badQueries").toInt(), 0);
    QVERIFY(figures.value("queries").toInt() > 0);
    const QMap<QString, int> threads = threadCounts(journal);
    QCOMPARE(threads.value("after"), threads.value("before"));
}

QTEST_GUILESS_MAIN(PluginStressTest)
#include "tst_pluginstress.moc"
