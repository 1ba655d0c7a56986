// The block-info directory of a hang: the registry snapshot against the real
// registry, and the directory with its two files.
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

// The tests share the current user's application key, so those that write to it clear it first and
// again at the end. A failing check returns early and skips the second clearing, which is why the
// first is needed as well.
class BlockInfoTest : public QObject
{
    Q_OBJECT
private slots:
    // registry snapshot
    void registrySnapshot_data();
    void registrySnapshot();
    void snapshotDepthBound();
    void snapshotRejectsForeignPaths_data();
    void snapshotRejectsForeignPaths();

    // block-info directory
    void blockInfoDirectoryWritten();
    void blockInfoSecondCallTouchesNothing();
    void blockInfoWithoutApplicationType();
    void blockInfoWithoutTraceId();
};

void BlockInfoTest::registrySnapshot_data()
{
    QTest::addColumn<QVariantList>("writes"); // (subkey, name, value) triples under the application's key
    QTest::addColumn<QString>("expected");

    const QString header = QString::fromLatin1(appKeyHeader);
    const QString base = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout\\zyn");
    // A number comes out as quoted decimal text like a string: 1 becomes "1", with no dword
    // notation.
    QTest::newRow("number and text")
        << QVariantList{"", "responseDumpEnable", 1, "", "responseDumpPercent", "1,1"}
        << header + "\"responseDumpEnable\" = \"1\"\n\"responseDumpPercent\" = \"1,1\"\n";
    // A key's own values come first, then its subkeys, each under its full path in brackets: top,
    // then a with inA, then a\b with inB.
    QTest::newRow("nested subkeys")
        << QVariantList{"", "top", "t", "a", "inA", 7, "a\\b", "inB", "deep"}
        << header + "\"top\" = \"t\"\n[" + base + "\\a]\n\"inA\" = \"7\"\n[" + base + "\\a\\b]\n\"inB\" = \"deep\"\n";
    // Here a exists just as the parent of b, yet gets its bracketed line, as does the
    // application's key, which has no values here either.
    QTest::newRow("subkey without values")
        << QVariantList{"a\\b", "inB", 2} << header + "[" + base + "\\a]\n[" + base + "\\a\\b]\n\"inB\" = \"2\"\n";
    QTest::newRow("missing key") << QVariantList{} << header;
    // Had the line been built with chained QString::arg calls, a %1 or %2 inside a name would be
    // taken for a placeholder and filled with a later argument. The names must come through
    // literally.
    QTest::newRow("percent sequences in a name")
        << QVariantList{"", "odd%1name", "x", "", "odd%2name", "y"}
        << header + "\"odd%1name\" = \"x\"\n\"odd%2name\" = \"y\"\n";
    QTest::newRow("names and values not escaped")
        << QVariantList{"", "quote\"d", "back\\slash"} << header + "\"quote\"d\" = \"back\\slash\"\n";
}

void BlockInfoTest::registrySnapshot()
{
    QFETCH(QVariantList, writes);
    QFETCH(QString, expected);
    setUpRegistry();
    for (int i = 0; i + 2 < writes.size(); i += 3)
        TestEnv::setRegistryValue(appKey(writes[i].toString()), writes[i + 1].toString(), writes[i + 2]);

    QString text;
    exportRegistryKey(applicationSettingsKeyPath(QStringLiteral("zyn")), text, 0);
    QCOMPARE(text, expected);

    // Appends to what the text already holds.
    QString prefilled = QStringLiteral("kept\n");
    exportRegistryKey(applicationSettingsKeyPath(QStringLiteral("zyn")), prefilled, 0);
    QCOMPARE(prefilled, QStringLiteral("kept\n") + expected);
    setUpRegistry();
}

void BlockInfoTest::snapshotDepthBound()
{
    setUpRegistry();
    // The key and ten levels below it, one value each: the tenth level is
    // beyond the bound.
    QString sub;
    const QString base = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout\\zyn");
    QString expected = QString::fromLatin1(appKeyHeader) + "\"level\" = \"0\"\n";
    TestEnv::setRegistryValue(appKey(), QStringLiteral("level"), 0);
    QString path = base;
    for (int level = 1; level <= 10; ++level) {
        sub += (sub.isEmpty() ? "" : "\\") + QStringLiteral("l%1").arg(level);
        TestEnv::setRegistryValue(appKey(sub), QStringLiteral("level"), level);
        path += QStringLiteral("\\l%1").arg(level);
        // The application's key has depth 0 and level n has depth n, so depths 0 to 9 appear, ten
        // keys in all. Level 10 is stored in the registry but left out of the expected text.
        if (level <= 9)
            expected += "[" + path + "]\n\"level\" = \"" + QString::number(level) + "\"\n";
    }
    QString text;
    exportRegistryKey(applicationSettingsKeyPath(QStringLiteral("zyn")), text, 0);
    QCOMPARE(text, expected);

    // Entered further down, the bound counts from the given depth.
    QString shallow;
    // Starting at 8, the key itself counts as depth 8 and l1 as 9; l2 would be 10 and is cut off.
    exportRegistryKey(applicationSettingsKeyPath(QStringLiteral("zyn")), shallow, 8);
    QCOMPARE(shallow, QString::fromLatin1(appKeyHeader) + "\"level\" = \"0\"\n[" + base + "\\l1]\n\"level\" = \"1\"\n");
    QString none;
    // A start at the bound gives nothing at all, not even the header line that a missing key gets.
    exportRegistryKey(applicationSettingsKeyPath(QStringLiteral("zyn")), none, 10);
    QCOMPARE(none, QString());
    setUpRegistry();
}

void BlockInfoTest::snapshotRejectsForeignPaths_data()
{
    QTest::addColumn<QString>("keyPath");
    QTest::newRow("empty") << QString();
    QTest::newRow("other vendor") << QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Other\\Viveze\\6.0");
    QTest::newRow("other hive") << QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other\\x");
    // The right prefix is not enough: something other than separators has to follow it, or the
    // export writes nothing.
    QTest::newRow("prefix alone") << QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\");
    QTest::newRow("prefix and separators") << QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\\\\\");
}

void BlockInfoTest::snapshotRejectsForeignPaths()
{
    QFETCH(QString, keyPath);
    QString text;
    exportRegistryKey(keyPath, text, 0);
    QCOMPARE(text, QString());
}

// ---------------------------------------------------------------- block-info directory

void BlockInfoTest::blockInfoDirectoryWritten()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    QCOMPARE(QDir::temp().canonicalPath(), QDir(env.path("temp")).canonicalPath());
    setUpRegistry();
    TestEnv::setRegistryValue(appKey(), QStringLiteral("responseDumpEnable"), 1);
    TestEnv::setRegistryValue(appKey(), QStringLiteral("responseDumpPercent"), QStringLiteral("1,1"));

    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.appType = QStringLiteral("zyn");
    KMonitorTestPeer(monitor).setRun(run);
    const Fields fields{{"app", "zyn"}, {"traceid", sampleTrace}};
    const WaitChainNodes nodes{node("zyn.exe", "100", "11")};
    monitor.writeBlockInfo(fields, nodes, true, QString::fromLatin1(sampleTrace));

    const QString dir = QDir(env.path("temp")).filePath(QString::fromLatin1(sampleTrace));
    QCOMPARE(readAll(dir + "/blockinfo.json"), waitChainJson(fields, nodes, true));
    QCOMPARE(readAll(dir + "/lagscout_reginfo.txt"),
             QByteArray("Windows Registry Editor Version 5.00\r\n"
                        "[HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout\\zyn]\r\n"
                        "\"responseDumpEnable\" = \"1\"\r\n"
                        "\"responseDumpPercent\" = \"1,1\"\r\n"));
    QCOMPARE(QDir(dir).entryList(QDir::Files), (QStringList{"blockinfo.json", "lagscout_reginfo.txt"}));
    setUpRegistry();
}

void BlockInfoTest::blockInfoSecondCallTouchesNothing()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    setUpRegistry();
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.appType = QStringLiteral("zyn");
    KMonitorTestPeer(monitor).setRun(run);
    const QString trace = QString::fromLatin1(sampleTrace);
    monitor.writeBlockInfo({{"app", "zyn"}}, {}, false, trace);
    const QString dir = QDir(env.path("temp")).filePath(trace);
    QVERIFY(writeFile(dir + "/blockinfo.json", "first"));
    QVERIFY(writeFile(dir + "/lagscout_reginfo.txt", "first"));

    TestEnv::setRegistryValue(appKey(), QStringLiteral("changed"), 1);
    monitor.writeBlockInfo({{"app", "other"}}, {node("a.exe", "1", "2")}, true, trace);
    QCOMPARE(readAll(dir + "/blockinfo.json"), QByteArray("first"));
    QCOMPARE(readAll(dir + "/lagscout_reginfo.txt"), QByteArray("first"));
    setUpRegistry();
}

void BlockInfoTest::blockInfoWithoutApplicationType()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    const QString trace = QString::fromLatin1(sampleTrace);
    monitor.writeBlockInfo({{"resptype", "1"}}, {}, false, trace);
    const QString dir = QDir(env.path("temp")).filePath(trace);
    // An empty chain still gives a waitchain array with one object, which carries the deadlock
    // flag as the text "false".
    QCOMPARE(readAll(dir + "/blockinfo.json"),
             QByteArray("{\"resptype\":\"1\",\"waitchain\":[{\"isDeadLock\":\"false\"}]}"));
    QVERIFY(!QFile::exists(dir + "/lagscout_reginfo.txt"));
}

void BlockInfoTest::blockInfoWithoutTraceId()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.appType = QStringLiteral("zyn");
    KMonitorTestPeer(monitor).setRun(run);
    monitor.writeBlockInfo({{"app", "zyn"}}, {}, false, QString());
    QVERIFY(QDir(env.path("temp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

QTEST_GUILESS_MAIN(BlockInfoTest)
#include "tst_blockinfo.moc"
