// The crash-dump program (faultsnap stand-in) as runDumper starts it: its
// command line, a refused or failed start, the removal it does instead, and a
// dumper outliving its wait.
#include <QtTest>

#include "diagnostics/blockinfo.h"
#include "diagnostics/dumpcapture.h"
#include "diagnostics/waitchain.h"
#include "dumppathfixtures.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"
#include "support/childprogram.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include <windows.h>
#include <wct.h>

class DumperTest : public QObject
{
    Q_OBJECT
private slots:
    void dumperCommandLine();
    void dumperStartedWithArguments();
    void refusedDumperRemovesDirectory_data();
    void refusedDumperRemovesDirectory();
    void removalOnlyInsideTemp_data();
    void removalOnlyInsideTemp();
    void dumperOutlivingTheWaitIsKilled();
};

void DumperTest::dumperCommandLine()
{
    TestEnv env;
    // The resources folder decides where the dumper is looked for, so pinning it gives a path that
    // can be compared in full.
    env.set("RESOURCES", env.path("resources"));
    QCOMPARE(dumperPath(), env.path("resources") + QStringLiteral("\\faultsnap.exe"));
    QCOMPARE(dumpTag(QStringLiteral("PRESPONSE_TIME")), QStringLiteral("PERF_PRESPONSE_TIME"));
    QCOMPARE(dumpTag(QStringLiteral("HANDLE_COUNT")), QStringLiteral("PERF_HANDLE_COUNT"));
    // The list is compared whole, so the order and spelling of the arguments count; the process
    // id, the tag and the trace identifier are the parts that vary.
    QCOMPARE(dumperArguments(4242, QStringLiteral("PERF_HANDLE_COUNT"), QString::fromLatin1(sampleTrace)),
             (QStringList{"-pid=4242", "-tid=0", "-exp=0", "-callfrom=5", "-upload=1", "-dumptype=PERF_HANDLE_COUNT",
                          QStringLiteral("-traceid=") + sampleTrace}));
}

void DumperTest::dumperStartedWithArguments()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    const QString trace = QString::fromLatin1(sampleTrace);
    // captureHangDump is not involved here, so the test makes the directory itself; the last check
    // needs it to exist beforehand.
    QVERIFY(QDir(env.path("temp")).mkdir(trace));
    runDumper(QStringLiteral("PERF_PRESPONSE_TIME"), trace);

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> checks = journal.records("lumo", "checkApplicationSafe");
    QCOMPARE(checks.size(), 1);
    QCOMPARE(checks[0].value("args").toObject().value("path").toString(),
             env.binDir() + QStringLiteral("\\faultsnap.exe"));
    const QList<QJsonObject> started = journal.records("faultsnap", "started");
    QCOMPARE(started.size(), 1);
    QCOMPARE(started[0].value("args").toObject().value("arguments").toVariant().toStringList(),
             dumperArguments(GetCurrentProcessId(), QStringLiteral("PERF_PRESPONSE_TIME"), trace));
    // The journal is read right after runDumper returns, so this record shows that the call waited
    // for the program to end.
    QCOMPARE(journal.records("faultsnap", "finished").size(), 1);
    // The directory is the dumper's to take.
    QVERIFY(QDir(env.path("temp")).exists(trace));
}

void DumperTest::refusedDumperRemovesDirectory_data()
{
    QTest::addColumn<bool>("refusedByCheck");
    QTest::newRow("refused by the safety check") << true;
    // Accepted, but there is no program to start at its path.
    QTest::newRow("dumper cannot be started") << false;
}

void DumperTest::refusedDumperRemovesDirectory()
{
    QFETCH(bool, refusedByCheck);
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    if (refusedByCheck) {
        env.set("APP_SAFE", QStringLiteral("0"));
    } else {
        QVERIFY(QDir().mkpath(env.path("no-dumper")));
        // An existing but empty folder: the check still says yes, and only the start itself fails.
        env.set("RESOURCES", QDir::toNativeSeparators(env.path("no-dumper")));
    }
    const QString trace = QString::fromLatin1(sampleTrace);
    // The subdirectory and the file call for a recursive removal; the neighbour outside the
    // directory shows that it goes no further.
    QVERIFY(QDir(env.path("temp")).mkpath(trace + "/inner"));
    QVERIFY(writeFile(QDir(env.path("temp")).filePath(trace + "/blockinfo.json"), "{}"));
    QVERIFY(writeFile(QDir(env.path("temp")).filePath("neighbour.txt"), "stays"));

    runDumper(QStringLiteral("PERF_PRESPONSE_TIME"), trace);

    JournalReader journal(env.journalDir());
    QCOMPARE(journal.records("lumo", "checkApplicationSafe").size(), 1);
    QVERIFY(journal.records("faultsnap").isEmpty());
    QVERIFY(!QDir(env.path("temp")).exists(trace));
    QCOMPARE(readAll(QDir(env.path("temp")).filePath("neighbour.txt")), QByteArray("stays"));

    // Nothing to remove the second time: still nothing started.
    runDumper(QStringLiteral("PERF_PRESPONSE_TIME"), trace);
    QVERIFY(journal.records("faultsnap").isEmpty());
}

void DumperTest::removalOnlyInsideTemp_data()
{
    QTest::addColumn<QString>("traceId");
    QTest::newRow("empty") << QString();
    QTest::newRow("parent") << QStringLiteral("..");
    QTest::newRow("parent, then victim") << QStringLiteral("..\\victim");
    QTest::newRow("parent with slash") << QStringLiteral("../victim");
    // Resolves step by step to temp\sub, temp, the sandbox root and then victim, so looking at the
    // start of the name alone would miss it.
    QTest::newRow("down and up") << QStringLiteral("sub\\..\\..\\victim");
    QTest::newRow("drive relative") << QStringLiteral("C:victim");
    // The test function swaps this for the victim's path, which is known only once its sandbox is
    // made.
    QTest::newRow("absolute") << QStringLiteral("VICTIM_ABSOLUTE");
    // Lies inside the temporary directory, yet is refused as well, because a single plain name is
    // required.
    QTest::newRow("nested") << QStringLiteral("sub/inner");
}

void DumperTest::removalOnlyInsideTemp()
{
    QFETCH(QString, traceId);
    TestEnv env;
    // The temporary directory sits one level below the sandbox root, beside
    // a victim directory that must survive whatever the identifier says.
    TempRedirect temp(env.path("temp"));
    const QString victim = env.path("victim");
    QVERIFY(QDir().mkpath(victim));
    QVERIFY(writeFile(victim + "\\keep.txt", "keep"));
    QVERIFY(QDir(env.path("temp")).mkpath("sub/inner"));
    QVERIFY(writeFile(QDir(env.path("temp")).filePath("sub/inner/keep.txt"), "keep"));
    if (traceId == QLatin1String("VICTIM_ABSOLUTE"))
        traceId = victim;
    // A refused program sends runDumper into its removal branch, the one that must leave the
    // victim alone.
    env.set("APP_SAFE", QStringLiteral("0"));

    QVERIFY(!isPlainTraceDirectoryName(traceId));
    QVERIFY(!removeBlockInfoDirectory(traceId));
    runDumper(QStringLiteral("PERF_PRESPONSE_TIME"), traceId);
    QCOMPARE(readAll(victim + "\\keep.txt"), QByteArray("keep"));
    QCOMPARE(readAll(QDir(env.path("temp")).filePath("sub/inner/keep.txt")), QByteArray("keep"));
    QVERIFY(QDir(env.path("temp")).exists());
}

void DumperTest::dumperOutlivingTheWaitIsKilled()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("120000"));
    runDumper(QStringLiteral("PERF_PRESPONSE_TIME"), QString::fromLatin1(sampleTrace));

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> started = journal.records("faultsnap", "started");
    QCOMPARE(started.size(), 1);
    QCOMPARE(started[0].value("args").toObject().value("sleepMs").toInt(), 120000);
    QVERIFY(journal.records("faultsnap", "finished").isEmpty());
    // Read as a double because toInt would give 0 for a process id above 2147483647.
    QVERIFY(processHasEnded(quint32(started[0].value("pid").toDouble())));

    // The caller goes on: a dumper that behaves is started and waited for.
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("0"));
    runDumper(QStringLiteral("PERF_HANDLE_COUNT"), QString::fromLatin1(sampleTrace));
    // Records add up over both runs: two starts, but only the second program reached its end.
    QCOMPARE(journal.records("faultsnap", "started").size(), 2);
    QCOMPARE(journal.records("faultsnap", "finished").size(), 1);
}

QTEST_GUILESS_MAIN(DumperTest)
#include "tst_dumper.moc"
