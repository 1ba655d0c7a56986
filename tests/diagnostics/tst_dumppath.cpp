// The hang dump path: the wait chain's conversion and document, the
// registry snapshot against the real registry, the block-info directory and
// the crash-dump program (faultsnap stand-in) as started by runDumper.
#include <QtTest>

#include "diagnostics/blockinfo.h"
#include "diagnostics/dumpcapture.h"
#include "diagnostics/waitchain.h"
#include "plugin/processperformancemonitor.h"
#include "settings/monitorsettings.h"
#include "support/childprogram.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include <windows.h>
#include <wct.h>

namespace {

using Fields = QMap<QString, QString>;

WAITCHAIN_NODE_INFO threadNode(quint32 pid, quint32 tid)
{
    WAITCHAIN_NODE_INFO node;
    ZeroMemory(&node, sizeof node);
    node.ObjectType = WctThreadType;
    node.ObjectStatus = WctStatusBlocked;
    node.ThreadObject.ProcessId = pid;
    node.ThreadObject.ThreadId = tid;
    return node;
}

WAITCHAIN_NODE_INFO objectNode(WCT_OBJECT_TYPE type)
{
    WAITCHAIN_NODE_INFO node;
    ZeroMemory(&node, sizeof node);
    node.ObjectType = type;
    node.ObjectStatus = WctStatusOwned;
    // A lock object's name overlays the thread fields: it must never be read
    // as a process or thread.
    wcscpy(node.LockObject.ObjectName, L"\\Sessions\\1\\BaseNamedObjects\\lock");
    return node;
}

using NodeList = QVector<WAITCHAIN_NODE_INFO>;

// A traversal that answers with the given records, the given count (which
// may exceed what it copied) and cycle flag.
WaitChainTraversal fakeTraversal(const NodeList &records, quint32 reportedCount, bool cycle, bool ok = true,
                                 quint32 *askedThread = nullptr)
{
    return [=](quint32 threadId, _WAITCHAIN_NODE_INFO *buffer, quint32 *nodeCount, int *isCycle) {
        if (askedThread)
            *askedThread = threadId;
        if (!ok)
            return false;
        const int copied = qMin<int>(records.size(), int(*nodeCount));
        for (int i = 0; i < copied; ++i)
            buffer[i] = records[i];
        *nodeCount = reportedCount;
        *isCycle = cycle ? 1 : 0;
        return true;
    };
}

QString fakeProcessName(quint32 pid)
{
    if (pid == 100)
        return QStringLiteral("zyn.exe");
    if (pid == 200)
        return QStringLiteral("zyncalc.exe");
    return QString();
}

Fields node(const char *procName, const char *pid, const char *tid)
{
    return {{QStringLiteral("procName"), QString::fromUtf8(procName)},
            {QStringLiteral("pid"), QString::fromLatin1(pid)},
            {QStringLiteral("tid"), QString::fromLatin1(tid)}};
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

const char *const appKeyHeader = "[HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout\\zyn]\n";

QString appKey(const QString &sub = QString())
{
    return pluginKeyPath() + QStringLiteral("\\zyn") + (sub.isEmpty() ? QString() : QStringLiteral("\\") + sub);
}

// Points TEMP and TMP (what GetTempPathW and so QDir::temp() read) at the
// sandbox's temp folder for the life of the object.
class TempRedirect
{
public:
    explicit TempRedirect(const QString &dir)
        : m_temp(qgetenv("TEMP")), m_tmp(qgetenv("TMP"))
    {
        qputenv("TEMP", dir.toLocal8Bit());
        qputenv("TMP", dir.toLocal8Bit());
    }
    ~TempRedirect()
    {
        qputenv("TEMP", m_temp);
        qputenv("TMP", m_tmp);
    }

private:
    QByteArray m_temp, m_tmp;
};

const char *const sampleTrace = "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}";

} // namespace

Q_DECLARE_METATYPE(NodeList)
Q_DECLARE_METATYPE(WaitChainNodes)
Q_DECLARE_METATYPE(Fields)

class DumpPathTest : public QObject
{
    Q_OBJECT
private slots:
    // wait chain
    void threadNodesFromRecords_data();
    void threadNodesFromRecords();
    void failedTraversalKeepsState();
    void collectAsksForTheGivenThread();
    void serviceTraversalOfThisThread();
    void processImageNameOfThisProcess();
    void waitChainDocument_data();
    void waitChainDocument();
    void waitChainFileReplacesAndSkipsUnopenable();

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

    // crash-dump program
    void dumperCommandLine();
    void dumperStartedWithArguments();
    void refusedDumperRemovesDirectory_data();
    void refusedDumperRemovesDirectory();
    void removalOnlyInsideTemp_data();
    void removalOnlyInsideTemp();
    void dumperOutlivingTheWaitIsKilled();

    // the dump step of a hang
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

private:
    void setUpRegistry();
    // A monitor for "zyn" whose user-interface thread is this one, with the
    // settings store pointed at the "zyn" subkey holding values.
    void prepareMonitor(ProcessPerformanceMonitor &monitor, const QVariantMap &appValues);
};

// --- wait chain ---

void DumpPathTest::threadNodesFromRecords_data()
{
    QTest::addColumn<NodeList>("records");
    QTest::addColumn<quint32>("reportedCount");
    QTest::addColumn<bool>("cycle");
    QTest::addColumn<WaitChainNodes>("expected");

    QTest::newRow("thread, critical section, owner")
        << NodeList{threadNode(100, 11), objectNode(WctCriticalSectionType), threadNode(100, 12)} << 3u << false
        << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyn.exe", "100", "12")};
    QTest::newRow("two threads waiting for each other")
        << NodeList{threadNode(100, 11), objectNode(WctCriticalSectionType), threadNode(100, 12),
                    objectNode(WctCriticalSectionType), threadNode(100, 11)}
        << 5u << true
        << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyn.exe", "100", "12"), node("zyn.exe", "100", "11")};
    QTest::newRow("send-message into another process")
        << NodeList{threadNode(100, 11), objectNode(WctSendMessageType), threadNode(200, 21)} << 3u << false
        << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyncalc.exe", "200", "21")};
    QTest::newRow("process that cannot be read")
        << NodeList{threadNode(300, 31)} << 1u << false << WaitChainNodes{node("", "300", "31")};
    QTest::newRow("every other object type skipped")
        << NodeList{threadNode(100, 11), objectNode(WctCriticalSectionType), objectNode(WctSendMessageType),
                    objectNode(WctMutexType), objectNode(WctAlpcType), objectNode(WctComType),
                    objectNode(WctThreadWaitType), objectNode(WctProcessWaitType), objectNode(WctComActivationType),
                    objectNode(WctUnknownType)}
        << 10u << false << WaitChainNodes{node("zyn.exe", "100", "11")};
    QTest::newRow("only the examined thread") << NodeList{threadNode(100, 7)} << 1u << false
                                              << WaitChainNodes{node("zyn.exe", "100", "7")};
    QTest::newRow("empty chain") << NodeList{} << 0u << false << WaitChainNodes{};

    // The service never returns more than the buffer holds; a count beyond
    // it must not lead the conversion past the sixteenth record.
    NodeList sixteen;
    WaitChainNodes firstSixteen;
    for (quint32 i = 0; i < 16; ++i) {
        sixteen.append(threadNode(100, 1000 + i));
        firstSixteen.append(node("zyn.exe", "100", QByteArray::number(1000 + i).constData()));
    }
    QTest::newRow("more than 16 nodes reported") << sixteen << 40u << false << firstSixteen;
    NodeList shortCount = sixteen;
    QTest::newRow("count bounds the records read") << shortCount << 2u << false
                                                  << WaitChainNodes{firstSixteen[0], firstSixteen[1]};
}

void DumpPathTest::threadNodesFromRecords()
{
    QFETCH(NodeList, records);
    QFETCH(quint32, reportedCount);
    QFETCH(bool, cycle);
    QFETCH(WaitChainNodes, expected);

    KWaitChain chain;
    QVERIFY(chain.collectWith(42, fakeTraversal(records, reportedCount, cycle), fakeProcessName));
    QCOMPARE(chain.nodes(), expected);
    QCOMPARE(chain.isDeadLock(), cycle);
    for (const Fields &entry : chain.nodes())
        QCOMPARE(entry.keys(), (QStringList{"pid", "procName", "tid"}));
}

void DumpPathTest::failedTraversalKeepsState()
{
    KWaitChain fresh;
    QVERIFY(!fresh.collectWith(42, fakeTraversal({}, 0, true, false), fakeProcessName));
    QVERIFY(fresh.nodes().isEmpty());
    QVERIFY(!fresh.isDeadLock());

    KWaitChain used;
    QVERIFY(used.collectWith(42, fakeTraversal({threadNode(100, 11)}, 1, true), fakeProcessName));
    QVERIFY(!used.collectWith(42, fakeTraversal({threadNode(200, 21)}, 1, false, false), fakeProcessName));
    QCOMPARE(used.nodes(), (WaitChainNodes{node("zyn.exe", "100", "11")}));
    QVERIFY(used.isDeadLock());
}

void DumpPathTest::collectAsksForTheGivenThread()
{
    quint32 asked = 0;
    KWaitChain chain;
    QVERIFY(chain.collectWith(4711, fakeTraversal({threadNode(100, 4711)}, 1, false, true, &asked), fakeProcessName));
    QCOMPARE(asked, 4711u);
}

void DumpPathTest::serviceTraversalOfThisThread()
{
    // Where the system offers the service, the chain of a running thread
    // starts with that thread; where it does not (Wine), collect takes the
    // documented failure path.
    KWaitChain chain;
    const bool ok = chain.collect(GetCurrentThreadId());
    if (chain.hasSession()) {
        QVERIFY(ok);
        QVERIFY(!chain.nodes().isEmpty());
        QCOMPARE(chain.nodes().first().value("tid"), QString::number(GetCurrentThreadId()));
        QCOMPARE(chain.nodes().first().value("procName"), QStringLiteral("test_dumppath.exe"));
    } else {
        QVERIFY(!ok);
        QVERIFY(chain.nodes().isEmpty());
        QVERIFY(!chain.isDeadLock());
    }
}

void DumpPathTest::processImageNameOfThisProcess()
{
    QCOMPARE(processImageName(GetCurrentProcessId()).toLower(), QStringLiteral("test_dumppath.exe"));

    // Another process is named by its own executable.
    TestEnv env;
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("60000"));
    ChildProgram other;
    QVERIFY(other.start(env.binDir() + QStringLiteral("\\faultsnap.exe"), QStringList{}, QString()));
    const QString otherName = processImageName(quint32(other.pid()));
    other.kill();
    QCOMPARE(otherName.toLower(), QStringLiteral("faultsnap.exe"));

    // Process identifiers are multiples of four: this one never exists.
    QCOMPARE(processImageName(0xFFFFFFF1u), QString());
}

void DumpPathTest::waitChainDocument_data()
{
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<WaitChainNodes>("nodes");
    QTest::addColumn<bool>("deadLock");
    QTest::addColumn<QByteArray>("expected");

    const Fields report{{"resptime", "16"}, {"resptype", "1"}, {"cpuusage", "3"}, {"traceid", sampleTrace},
                        {"app", "zyn"}, {"times", "1"}};
    QTest::newRow("two threads around a critical section")
        << report << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyn.exe", "100", "12")} << false
        << QByteArray("{\"app\":\"zyn\",\"cpuusage\":\"3\",\"resptime\":\"16\",\"resptype\":\"1\",\"times\":\"1\","
                      "\"traceid\":\"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}\",\"waitchain\":["
                      "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"11\"},"
                      "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"12\"},"
                      "{\"isDeadLock\":\"false\"}]}");
    QTest::newRow("cycle") << Fields{{"app", "zyn"}}
                           << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyn.exe", "100", "12"),
                                             node("zyn.exe", "100", "11")}
                           << true
                           << QByteArray("{\"app\":\"zyn\",\"waitchain\":["
                                         "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"11\"},"
                                         "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"12\"},"
                                         "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"11\"},"
                                         "{\"isDeadLock\":\"true\"}]}");
    QTest::newRow("no traversal") << report << WaitChainNodes{} << false
                                  << QByteArray("{\"app\":\"zyn\",\"cpuusage\":\"3\",\"resptime\":\"16\","
                                                "\"resptype\":\"1\",\"times\":\"1\",\"traceid\":"
                                                "\"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}\",\"waitchain\":"
                                                "[{\"isDeadLock\":\"false\"}]}");
    QTest::newRow("empty fields") << Fields{} << WaitChainNodes{node("", "300", "31")} << false
                                  << QByteArray("{\"waitchain\":[{\"pid\":\"300\",\"procName\":\"\",\"tid\":\"31\"},"
                                                "{\"isDeadLock\":\"false\"}]}");
    QTest::newRow("empty key and empty value")
        << Fields{{"", "dropped"}, {"opendocid", ""}} << WaitChainNodes{} << false
        << QByteArray("{\"opendocid\":\"\",\"waitchain\":[{\"isDeadLock\":\"false\"}]}");
    // UTF-8 goes out as it is; only the quotation mark, the backslash and
    // control characters are escaped.
    QTest::newRow("texts escaped and in UTF-8")
        << Fields{{"launchdrive", "C:\\\"x\""}, {"ver", QString::fromUtf8("12.1 \xc3\xa9")}} << WaitChainNodes{}
        << false
        << QByteArray("{\"launchdrive\":\"C:\\\\\\\"x\\\"\",\"ver\":\"12.1 \xc3\xa9\","
                      "\"waitchain\":[{\"isDeadLock\":\"false\"}]}");
    QTest::newRow("non-ASCII and control characters in names and nodes")
        << Fields{{QString::fromUtf8("Jos\xc3\xa9"), QString::fromUtf8("\xe6\x96\x87\t\x01\x7f")}}
        << WaitChainNodes{node("C:\\Users\\Jos\xc3\xa9\\m\xf0\x9f\x98\x80.exe", "1", "2")} << false
        << QByteArray("{\"Jos\xc3\xa9\":\"\xe6\x96\x87\\t\\u0001\x7f\",\"waitchain\":[{\"pid\":\"1\",\"procName\":"
                      "\"C:\\\\Users\\\\Jos\xc3\xa9\\\\m\xf0\x9f\x98\x80.exe\",\"tid\":\"2\"},{\"isDeadLock\":\"false\"}]}");
    QTest::newRow("node with a missing member")
        << Fields{} << WaitChainNodes{Fields{{"pid", "5"}, {"tid", "6"}}} << false
        << QByteArray("{\"waitchain\":[{\"pid\":\"5\",\"tid\":\"6\"},{\"isDeadLock\":\"false\"}]}");
}

void DumpPathTest::waitChainDocument()
{
    QFETCH(Fields, fields);
    QFETCH(WaitChainNodes, nodes);
    QFETCH(bool, deadLock);
    QFETCH(QByteArray, expected);

    QCOMPARE(waitChainJson(fields, nodes, deadLock), expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("blockinfo.json"));
    writeWaitChainJson(fields, nodes, deadLock, path);
    QCOMPARE(readAll(path), expected);
}

void DumpPathTest::waitChainFileReplacesAndSkipsUnopenable()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("blockinfo.json"));
    QVERIFY(writeFile(path, QByteArray(200, 'x')));
    writeWaitChainJson({}, {}, false, path);
    QCOMPARE(readAll(path), QByteArray("{\"waitchain\":[{\"isDeadLock\":\"false\"}]}"));

    // A directory in the file's place cannot be opened: nothing is written
    // and nothing inside it changes.
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    QVERIFY(QDir().mkpath(blocked));
    writeWaitChainJson({{"app", "zyn"}}, {}, false, blocked);
    QVERIFY(QFileInfo(blocked).isDir());
    QVERIFY(QDir(blocked).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// --- registry snapshot ---

void DumpPathTest::setUpRegistry()
{
    TestEnv::clearRegistry();
}

void DumpPathTest::registrySnapshot_data()
{
    QTest::addColumn<QVariantList>("writes"); // (subkey, name, value) triples under the application's key
    QTest::addColumn<QString>("expected");

    const QString header = QString::fromLatin1(appKeyHeader);
    const QString base = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout\\zyn");
    QTest::newRow("number and text")
        << QVariantList{"", "responseDumpEnable", 1, "", "responseDumpPercent", "1,1"}
        << header + "\"responseDumpEnable\" = \"1\"\n\"responseDumpPercent\" = \"1,1\"\n";
    QTest::newRow("nested subkeys")
        << QVariantList{"", "top", "t", "a", "inA", 7, "a\\b", "inB", "deep"}
        << header + "\"top\" = \"t\"\n[" + base + "\\a]\n\"inA\" = \"7\"\n[" + base + "\\a\\b]\n\"inB\" = \"deep\"\n";
    QTest::newRow("subkey without values")
        << QVariantList{"a\\b", "inB", 2} << header + "[" + base + "\\a]\n[" + base + "\\a\\b]\n\"inB\" = \"2\"\n";
    QTest::newRow("missing key") << QVariantList{} << header;
    QTest::newRow("percent sequences in a name")
        << QVariantList{"", "odd%1name", "x", "", "odd%2name", "y"}
        << header + "\"odd%1name\" = \"x\"\n\"odd%2name\" = \"y\"\n";
    QTest::newRow("names and values not escaped")
        << QVariantList{"", "quote\"d", "back\\slash"} << header + "\"quote\"d\" = \"back\\slash\"\n";
}

void DumpPathTest::registrySnapshot()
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

void DumpPathTest::snapshotDepthBound()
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
        if (level <= 9)
            expected += "[" + path + "]\n\"level\" = \"" + QString::number(level) + "\"\n";
    }
    QString text;
    exportRegistryKey(applicationSettingsKeyPath(QStringLiteral("zyn")), text, 0);
    QCOMPARE(text, expected);

    // Entered further down, the bound counts from the given depth.
    QString shallow;
    exportRegistryKey(applicationSettingsKeyPath(QStringLiteral("zyn")), shallow, 8);
    QCOMPARE(shallow, QString::fromLatin1(appKeyHeader) + "\"level\" = \"0\"\n[" + base + "\\l1]\n\"level\" = \"1\"\n");
    QString none;
    exportRegistryKey(applicationSettingsKeyPath(QStringLiteral("zyn")), none, 10);
    QCOMPARE(none, QString());
    setUpRegistry();
}

void DumpPathTest::snapshotRejectsForeignPaths_data()
{
    QTest::addColumn<QString>("keyPath");
    QTest::newRow("empty") << QString();
    QTest::newRow("other vendor") << QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Other\\Viveze\\6.0");
    QTest::newRow("other hive") << QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other\\x");
    QTest::newRow("prefix alone") << QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\");
    QTest::newRow("prefix and separators") << QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\\\\\");
}

void DumpPathTest::snapshotRejectsForeignPaths()
{
    QFETCH(QString, keyPath);
    QString text;
    exportRegistryKey(keyPath, text, 0);
    QCOMPARE(text, QString());
}

// --- block-info directory ---

void DumpPathTest::blockInfoDirectoryWritten()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    QCOMPARE(QDir::temp().canonicalPath(), QDir(env.path("temp")).canonicalPath());
    setUpRegistry();
    TestEnv::setRegistryValue(appKey(), QStringLiteral("responseDumpEnable"), 1);
    TestEnv::setRegistryValue(appKey(), QStringLiteral("responseDumpPercent"), QStringLiteral("1,1"));

    ProcessPerformanceMonitor monitor;
    monitor.appType = QStringLiteral("zyn");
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

void DumpPathTest::blockInfoSecondCallTouchesNothing()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    setUpRegistry();
    ProcessPerformanceMonitor monitor;
    monitor.appType = QStringLiteral("zyn");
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

void DumpPathTest::blockInfoWithoutApplicationType()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    const QString trace = QString::fromLatin1(sampleTrace);
    monitor.writeBlockInfo({{"resptype", "1"}}, {}, false, trace);
    const QString dir = QDir(env.path("temp")).filePath(trace);
    QCOMPARE(readAll(dir + "/blockinfo.json"),
             QByteArray("{\"resptype\":\"1\",\"waitchain\":[{\"isDeadLock\":\"false\"}]}"));
    QVERIFY(!QFile::exists(dir + "/lagscout_reginfo.txt"));
}

void DumpPathTest::blockInfoWithoutTraceId()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    ProcessPerformanceMonitor monitor;
    monitor.appType = QStringLiteral("zyn");
    monitor.writeBlockInfo({{"app", "zyn"}}, {}, false, QString());
    QVERIFY(QDir(env.path("temp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// --- crash-dump program ---

void DumpPathTest::dumperCommandLine()
{
    TestEnv env;
    env.set("RESOURCES", env.path("resources"));
    QCOMPARE(dumperPath(), env.path("resources") + QStringLiteral("\\faultsnap.exe"));
    QCOMPARE(dumpTag(QStringLiteral("PRESPONSE_TIME")), QStringLiteral("PERF_PRESPONSE_TIME"));
    QCOMPARE(dumpTag(QStringLiteral("HANDLE_COUNT")), QStringLiteral("PERF_HANDLE_COUNT"));
    QCOMPARE(dumperArguments(4242, QStringLiteral("PERF_HANDLE_COUNT"), QString::fromLatin1(sampleTrace)),
             (QStringList{"-pid=4242", "-tid=0", "-exp=0", "-callfrom=5", "-upload=1", "-dumptype=PERF_HANDLE_COUNT",
                          QStringLiteral("-traceid=") + sampleTrace}));
}

void DumpPathTest::dumperStartedWithArguments()
{
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    const QString trace = QString::fromLatin1(sampleTrace);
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
    QCOMPARE(journal.records("faultsnap", "finished").size(), 1);
    // The directory is the dumper's to take.
    QVERIFY(QDir(env.path("temp")).exists(trace));
}

void DumpPathTest::refusedDumperRemovesDirectory_data()
{
    QTest::addColumn<bool>("refusedByCheck");
    QTest::newRow("refused by the safety check") << true;
    // Accepted, but there is no program to start at its path.
    QTest::newRow("dumper cannot be started") << false;
}

void DumpPathTest::refusedDumperRemovesDirectory()
{
    QFETCH(bool, refusedByCheck);
    TestEnv env;
    TempRedirect temp(env.path("temp"));
    if (refusedByCheck) {
        env.set("APP_SAFE", QStringLiteral("0"));
    } else {
        QVERIFY(QDir().mkpath(env.path("no-dumper")));
        env.set("RESOURCES", QDir::toNativeSeparators(env.path("no-dumper")));
    }
    const QString trace = QString::fromLatin1(sampleTrace);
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

void DumpPathTest::removalOnlyInsideTemp_data()
{
    QTest::addColumn<QString>("traceId");
    QTest::newRow("empty") << QString();
    QTest::newRow("parent") << QStringLiteral("..");
    QTest::newRow("parent, then victim") << QStringLiteral("..\\victim");
    QTest::newRow("parent with slash") << QStringLiteral("../victim");
    QTest::newRow("down and up") << QStringLiteral("sub\\..\\..\\victim");
    QTest::newRow("drive relative") << QStringLiteral("C:victim");
    QTest::newRow("absolute") << QStringLiteral("VICTIM_ABSOLUTE");
    QTest::newRow("nested") << QStringLiteral("sub/inner");
}

void DumpPathTest::removalOnlyInsideTemp()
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
    env.set("APP_SAFE", QStringLiteral("0"));

    QVERIFY(!isPlainTraceDirectoryName(traceId));
    QVERIFY(!removeBlockInfoDirectory(traceId));
    runDumper(QStringLiteral("PERF_PRESPONSE_TIME"), traceId);
    QCOMPARE(readAll(victim + "\\keep.txt"), QByteArray("keep"));
    QCOMPARE(readAll(QDir(env.path("temp")).filePath("sub/inner/keep.txt")), QByteArray("keep"));
    QVERIFY(QDir(env.path("temp")).exists());
}

void DumpPathTest::dumperOutlivingTheWaitIsKilled()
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
    QVERIFY(processHasEnded(quint32(started[0].value("pid").toDouble())));

    // The caller goes on: a dumper that behaves is started and waited for.
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("0"));
    runDumper(QStringLiteral("PERF_HANDLE_COUNT"), QString::fromLatin1(sampleTrace));
    QCOMPARE(journal.records("faultsnap", "started").size(), 2);
    QCOMPARE(journal.records("faultsnap", "finished").size(), 1);
}

// --- the dump step of a hang ---

namespace {

Fields hangFields(const QString &traceId)
{
    return {{"app", "zyn"}, {"cpuusage", "0"}, {"resptime", "16"}, {"resptype", "1"}, {"times", "1"},
            {"traceid", traceId}};
}

int storedInt(const char *name)
{
    return TestEnv::registryValue(appKey(), QString::fromLatin1(name)).toInt();
}

QStringList startedDumperArguments(const JournalReader &journal)
{
    QStringList all;
    for (const QJsonObject &rec : journal.records("faultsnap", "started"))
        all += rec.value("args").toObject().value("arguments").toVariant().toStringList();
    return all;
}

QString newTraceId() { return QUuid::createUuid().toString(); }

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
    monitor.appType = QStringLiteral("zyn");
    monitor.uiThreadId = GetCurrentThreadId();
    // The dump step runs inside a monitoring pass; a cleared flag would be a
    // stop request, which ends the dump program's wait at once.
    monitor.running = true;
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
    QCOMPARE(monitor.dumpCount, 1u);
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

    const int today = QDate::currentDate().day();
    QTest::newRow("switched off") << QVariantMap{{"responseDumpPercent", "1,1"}, {"responseDumpEnable", 0}} << 1
                                  << false << false;
    QTest::newRow("switched off as text")
        << QVariantMap{{"responseDumpPercent", "1,1"}, {"responseDumpEnable", "false"}} << 1 << false << false;
    QTest::newRow("gate closed") << QVariantMap{{"responseDumpPercent", "0,1"}} << 1 << false << false;
    QTest::newRow("gate malformed") << QVariantMap{{"responseDumpPercent", "1"}} << 1 << false << false;
    QTest::newRow("empty trace identifier") << QVariantMap{{"responseDumpPercent", "1,1"}} << 1 << true << false;
    QTest::newRow("day quota used up")
        << QVariantMap{{"responseDumpPercent", "1,1"}, {"responseDumpDayTimes", 2}, {"responseDumpDate", today}} << 1
        << false << false;
    QTest::newRow("run limit zero") << QVariantMap{{"responseDumpPercent", "1,1"}, {"responseDumpMaxTimes", 0}} << 1
                                    << false << false;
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
    QCOMPARE(monitor.dumpCount, 0u);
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
    QCOMPARE(monitor.dumpCount, 2u);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    QCOMPARE(storedInt("responseDumpDayTimes"), 2);

    // A new run starts its counter afresh; the day count goes on.
    monitor.dumpCount = 0;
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
    const int otherDay = QDate::currentDate().day() == 1 ? 2 : 1;
    prepareMonitor(monitor, {{"responseDumpPercent", "1,1"}, {"responseDumpDayTimes", 2}, {"responseDumpDate", otherDay}});
    const QString trace = newTraceId();
    Fields fields = hangFields(trace);
    monitor.captureHangDump(fields, ResponseDetectionTimeout, trace);
    JournalReader journal(env.journalDir());
    QCOMPARE(journal.records("faultsnap", "started").size(), 1);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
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
    QCOMPARE(monitor.dumpCount, 1u);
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
    QCOMPARE(monitor.dumpCount, 1u);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    QCOMPARE(storedInt("responseDumpDayTimes"), 1);
    QCOMPARE(storedInt("responseDumpDate"), QDate::currentDate().day());

    // The day's only unit is gone: a detection timeout of the same day is refused.
    const QString later = newTraceId();
    Fields detection = hangFields(later);
    monitor.captureHangDump(detection, ResponseDetectionTimeout, later);
    QVERIFY(journal.records("faultsnap").isEmpty());
    QVERIFY(!QDir(env.path("temp")).exists(later));
    QCOMPARE(monitor.dumpCount, 1u);
    setUpRegistry();
}

void DumpPathTest::recoveryRefused_data()
{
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
    QCOMPARE(monitor.dumpCount, 0u);
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    QVERIFY(!TestEnv::registryValue(appKey(), "responseDumpDayTimes").isValid());
    setUpRegistry();
}

QTEST_GUILESS_MAIN(DumpPathTest)
#include "tst_dumppath.moc"
