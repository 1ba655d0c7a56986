// The wait chain of a hung thread: records converted to thread nodes, the
// traversal of this thread through the system service, and its document and
// file.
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

// Checks how raw wait-chain records become a list of thread nodes and how that list becomes JSON.
// The first tests hand collectWith a fake traversal and a fake process-name lookup, so records,
// counts and failures are fixed by the test; the later ones call the real Windows service and real
// processes. The document tests start from ready-made nodes and do not depend on collection. Slots
// ending in _data fill a table, and Qt Test runs the slot of the same name once per row. Each test
// builds its own chain object, so no state passes between them.
class WaitChainTest : public QObject
{
    Q_OBJECT
private slots:
    void threadNodesFromRecords_data();
    void threadNodesFromRecords();
    void failedTraversalKeepsState();
    void collectAsksForTheGivenThread();
    void serviceTraversalOfThisThread();
    void processImageNameOfThisProcess();
    void waitChainDocument_data();
    void waitChainDocument();
    void waitChainFileReplacesAndSkipsUnopenable();
};

// Each row pairs raw records with the nodes expected from them. The count is a separate column
// because the service reports it apart from the buffer, so a row can make the two disagree.
// Judging by the expected values, the fake lookup names process 100 zyn.exe and process 200
// zyncalc.exe, and gives nothing for 300.
void WaitChainTest::threadNodesFromRecords_data()
{
    QTest::addColumn<NodeList>("records");
    QTest::addColumn<quint32>("reportedCount");
    QTest::addColumn<bool>("cycle");
    QTest::addColumn<WaitChainNodes>("expected");

    QTest::newRow("thread, critical section, owner")
        << NodeList{threadNode(100, 11), objectNode(WctCriticalSectionType), threadNode(100, 12)} << 3u << false
        << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyn.exe", "100", "12")};
    // Five records give three nodes: the two lock records drop out, while thread 11 stays both
    // first and last. The repeat must not be removed as a duplicate, since it shows where the
    // cycle closes.
    QTest::newRow("two threads waiting for each other")
        << NodeList{threadNode(100, 11), objectNode(WctCriticalSectionType), threadNode(100, 12),
                    objectNode(WctCriticalSectionType), threadNode(100, 11)}
        << 5u << true
        << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyn.exe", "100", "12"), node("zyn.exe", "100", "11")};
    QTest::newRow("send-message into another process")
        << NodeList{threadNode(100, 11), objectNode(WctSendMessageType), threadNode(200, 21)} << 3u << false
        << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyncalc.exe", "200", "21")};
    // A failed name lookup leaves procName empty but keeps the node, so the process and thread ids
    // are not lost.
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
    // A successful traversal without records still counts as success: the test expects collectWith
    // to return true with an empty node list.
    QTest::newRow("empty chain") << NodeList{} << 0u << false << WaitChainNodes{};

    // The service never returns more than the buffer holds; a count beyond
    // it must not lead the conversion past the sixteenth record.
    NodeList sixteen;
    WaitChainNodes firstSixteen;
    for (quint32 i = 0; i < 16; ++i) {
        // Thread ids run from 1000 to 1015, so each record can be told apart and a lost, repeated
        // or reordered one shows in the comparison.
        sixteen.append(threadNode(100, 1000 + i));
        firstSixteen.append(node("zyn.exe", "100", QByteArray::number(1000 + i).constData()));
    }
    // With 40 reported and 16 records present, the count has to be cut to 16; all sixteen nodes
    // are expected, ending with thread 1015.
    QTest::newRow("more than 16 nodes reported") << sixteen << 40u << false << firstSixteen;
    NodeList shortCount = sixteen;
    // The opposite case: sixteen records lie in the buffer but the count is 2, so just threads
    // 1000 and 1001 may come out. Whatever follows the reported count is not part of the chain.
    QTest::newRow("count bounds the records read") << shortCount << 2u << false
                                                  << WaitChainNodes{firstSixteen[0], firstSixteen[1]};
}

void WaitChainTest::threadNodesFromRecords()
{
    QFETCH(NodeList, records);
    QFETCH(quint32, reportedCount);
    QFETCH(bool, cycle);
    QFETCH(WaitChainNodes, expected);

    KWaitChain chain;
    // The 42 matches no record in the table. The nodes must come from what the traversal returns,
    // not from the thread id that was asked for.
    QVERIFY(chain.collectWith(42, fakeTraversal(records, reportedCount, cycle), fakeProcessName));
    QCOMPARE(chain.nodes(), expected);
    QCOMPARE(chain.isDeadLock(), cycle);
    // An unreadable process must still have its procName key, with an empty value, so the key list
    // is checked apart from the values. The comparison also fixes the order in which keys()
    // returns them.
    for (const Fields &entry : chain.nodes())
        QCOMPARE(entry.keys(), (QStringList{"pid", "procName", "tid"}));
}

void WaitChainTest::failedTraversalKeepsState()
{
    KWaitChain fresh;
    // The fourth argument makes the fake traversal fail although it also reports a cycle. The flag
    // must stay false, which shows that output of a failed call is not taken over.
    QVERIFY(!fresh.collectWith(42, fakeTraversal({}, 0, true, false), fakeProcessName));
    QVERIFY(fresh.nodes().isEmpty());
    QVERIFY(!fresh.isDeadLock());

    KWaitChain used;
    QVERIFY(used.collectWith(42, fakeTraversal({threadNode(100, 11)}, 1, true), fakeProcessName));
    // The failing call offers a different thread and no cycle, so taking over either one would
    // show. The earlier node 100/11 and the deadlock flag must both survive, which means
    // collectWith may change its members only after the traversal has succeeded.
    QVERIFY(!used.collectWith(42, fakeTraversal({threadNode(200, 21)}, 1, false, false), fakeProcessName));
    QCOMPARE(used.nodes(), (WaitChainNodes{node("zyn.exe", "100", "11")}));
    QVERIFY(used.isDeadLock());
}

void WaitChainTest::collectAsksForTheGivenThread()
{
    // Starts at 0, so a traversal that was not called at all cannot pass for one that was asked
    // for thread 4711.
    quint32 asked = 0;
    KWaitChain chain;
    QVERIFY(chain.collectWith(4711, fakeTraversal({threadNode(100, 4711)}, 1, false, true, &asked), fakeProcessName));
    QCOMPARE(asked, 4711u);
}

void WaitChainTest::serviceTraversalOfThisThread()
{
    // Where the system offers the service, the chain of a running thread
    // starts with that thread; where it does not (Wine), collect takes the
    // documented failure path.
    KWaitChain chain;
    const bool ok = chain.collect(GetCurrentThreadId());
    // The branch depends on the session and not on the result of collect. If it tested ok instead,
    // a traversal failing in spite of an open session would slip into the else branch and pass.
    if (chain.hasSession()) {
        QVERIFY(ok);
        QVERIFY(!chain.nodes().isEmpty());
        QCOMPARE(chain.nodes().first().value("tid"), QString::number(GetCurrentThreadId()));
        // Compared without lowering the case, so the test program has to be built under exactly
        // this name.
        QCOMPARE(chain.nodes().first().value("procName"), QStringLiteral("test_waitchain.exe"));
    } else {
        QVERIFY(!ok);
        QVERIFY(chain.nodes().isEmpty());
        QVERIFY(!chain.isDeadLock());
    }
}

void WaitChainTest::processImageNameOfThisProcess()
{
    QCOMPARE(processImageName(GetCurrentProcessId()).toLower(), QStringLiteral("test_waitchain.exe"));

    // Another process is named by its own executable.
    TestEnv env;
    // Set before the start, because a child process receives its environment when it is created.
    env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("60000"));
    ChildProgram other;
    QVERIFY(other.start(env.binDir() + QStringLiteral("\\faultsnap.exe"), QStringList{}, QString()));
    // The name is looked up while the child still runs and kept in a variable. The kill comes
    // before the comparison because a failing QCOMPARE returns from the function at once and would
    // skip it.
    const QString otherName = processImageName(quint32(other.pid()));
    other.kill();
    QCOMPARE(otherName.toLower(), QStringLiteral("faultsnap.exe"));

    // Process identifiers are multiples of four: this one never exists.
    QCOMPARE(processImageName(0xFFFFFFF1u), QString());
}

void WaitChainTest::waitChainDocument_data()
{
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<WaitChainNodes>("nodes");
    QTest::addColumn<bool>("deadLock");
    QTest::addColumn<QByteArray>("expected");

    // The fields are listed out of order on purpose: the expected documents have them sorted by
    // key, so resptime comes before resptype and app comes first.
    const Fields report{{"resptime", "16"}, {"resptype", "1"}, {"cpuusage", "3"}, {"traceid", sampleTrace},
                        {"app", "zyn"}, {"times", "1"}};
    QTest::newRow("two threads around a critical section")
        << report << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyn.exe", "100", "12")} << false
        << QByteArray("{\"app\":\"zyn\",\"cpuusage\":\"3\",\"resptime\":\"16\",\"resptype\":\"1\",\"times\":\"1\","
                      "\"traceid\":\"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}\",\"waitchain\":["
                      "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"11\"},"
                      "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"12\"},"
                      "{\"isDeadLock\":\"false\"}]}");
    // The thread that closes the cycle is written a second time, as in the node list. The flag is
    // an object of its own at the end of the array, and its value is the string "true", not a JSON
    // boolean.
    QTest::newRow("cycle") << Fields{{"app", "zyn"}}
                           << WaitChainNodes{node("zyn.exe", "100", "11"), node("zyn.exe", "100", "12"),
                                             node("zyn.exe", "100", "11")}
                           << true
                           << QByteArray("{\"app\":\"zyn\",\"waitchain\":["
                                         "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"11\"},"
                                         "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"12\"},"
                                         "{\"pid\":\"100\",\"procName\":\"zyn.exe\",\"tid\":\"11\"},"
                                         "{\"isDeadLock\":\"true\"}]}");
    // Without nodes the array is still written and holds just the flag object, so a reader finds
    // waitchain and isDeadLock in either case.
    QTest::newRow("no traversal") << report << WaitChainNodes{} << false
                                  << QByteArray("{\"app\":\"zyn\",\"cpuusage\":\"3\",\"resptime\":\"16\","
                                                "\"resptype\":\"1\",\"times\":\"1\",\"traceid\":"
                                                "\"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}\",\"waitchain\":"
                                                "[{\"isDeadLock\":\"false\"}]}");
    QTest::newRow("empty fields") << Fields{} << WaitChainNodes{node("", "300", "31")} << false
                                  << QByteArray("{\"waitchain\":[{\"pid\":\"300\",\"procName\":\"\",\"tid\":\"31\"},"
                                                "{\"isDeadLock\":\"false\"}]}");
    // A field with an empty key is left out, while an empty value under a real key is kept as an
    // empty string.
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
    // Nodes are written with the members they have; a missing procName is not filled in with an
    // empty one.
    QTest::newRow("node with a missing member")
        << Fields{} << WaitChainNodes{Fields{{"pid", "5"}, {"tid", "6"}}} << false
        << QByteArray("{\"waitchain\":[{\"pid\":\"5\",\"tid\":\"6\"},{\"isDeadLock\":\"false\"}]}");
}

void WaitChainTest::waitChainDocument()
{
    QFETCH(Fields, fields);
    QFETCH(WaitChainNodes, nodes);
    QFETCH(bool, deadLock);
    QFETCH(QByteArray, expected);

    // The text is compared before the file is involved, so a failure here points to the formatting
    // and a failure below to the writing. The file must hold the same bytes, without a line end
    // added.
    QCOMPARE(waitChainJson(fields, nodes, deadLock), expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("blockinfo.json"));
    writeWaitChainJson(fields, nodes, deadLock, path);
    QCOMPARE(readAll(path), expected);
}

void WaitChainTest::waitChainFileReplacesAndSkipsUnopenable()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("blockinfo.json"));
    // The old content is longer than the new document, 200 bytes against 38. If the file were
    // opened without being truncated, a tail of x characters would remain and the comparison would
    // fail.
    QVERIFY(writeFile(path, QByteArray(200, 'x')));
    writeWaitChainJson({}, {}, false, path);
    QCOMPARE(readAll(path), QByteArray("{\"waitchain\":[{\"isDeadLock\":\"false\"}]}"));

    // A directory in the file's place cannot be opened: nothing is written
    // and nothing inside it changes.
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    QVERIFY(QDir().mkpath(blocked));
    // The call returns no result to check, so the test looks at what is left behind: the path must
    // still be a directory, and an empty one.
    writeWaitChainJson({{"app", "zyn"}}, {}, false, blocked);
    QVERIFY(QFileInfo(blocked).isDir());
    QVERIFY(QDir(blocked).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// Creates a QCoreApplication without a GUI and runs the slots. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(WaitChainTest)
#include "tst_waitchain.moc"
