// The two documents of a reported hang, byte for byte: the stack walk and the
// crash info.
#include "stack/stackdocuments.h"

#include <QtTest>

#include "stack/callstacksampler.h"
#include "stack/codeview.h"
#include "stack/moduletable.h"
#include "stack/stackcapture.h"
#include "stack/stackcapture_win.h"
#include "stackfixtures.h"
#include "support/testenv.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// Pins down the exact bytes of the stack walk and crash info documents. The stack walk tests fill
// a sample by hand and pass it to the builder; the crash info tests pass plain arguments, and one
// of them also plants document counters in the registry for the builder to find. Both documents
// are compact JSON with members in byte order and text left unescaped where JSON allows it. Some
// results are also parsed back, because a byte comparison alone does not show that a reader
// recovers the same values.
class StackDocumentsTest : public QObject
{
    Q_OBJECT
private slots:
    void stackWalkDocument_data();
    void stackWalkDocument();
    void documentKeepsNonAsciiText();
    void crashInfoTextBytes_data();
    void crashInfoTextBytes();
    void crashInfoDocument_data();
    void crashInfoDocument();
};

// The expected text is here, but the sample that produces it is built in stackWalkDocument(),
// chosen by kind. A new row needs a branch there too, since an unknown kind falls into the last
// one.
void StackDocumentsTest::stackWalkDocument_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("expected");

    // Without frames or images the members stay present and are null, not an empty array or
    // object.
    QTest::newRow("failed capture")
        << 0 << QByteArray("{\"allFrame\":null,\"allImage\":null,\"chainid\":\"\",\"chainmodule\":\"\","
                           "\"errInfo\":\"TargetThreadNull:87\"}");
    // Offsets are numbers while image sizes are strings. 4660 is 0x1234, and 4294967295 is
    // 0xFFFFFFFF, which would come out as -1 through a signed 32-bit integer.
    QTest::newRow("frames and images")
        << 1
        << QByteArray("{\"allFrame\":[{\"ImageName\":\"zyn.exe\",\"offset\":4660},{\"ImageName\":\"core.dll\","
                      "\"offset\":4294967295}],\"allImage\":{\"core.dll\":{\"CVData\":\"\",\"ImagePath\":"
                      "\"C:\\\\suite\\\\core.dll\",\"ImageSize\":\"8192\",\"PdbSig70\":\"UNKNOW\"},\"zyn.exe\":"
                      "{\"CVData\":\"zyn.pdb\",\"ImagePath\":\"C:\\\\suite\\\\zyn.exe\",\"ImageSize\":\"4096\","
                      "\"PdbSig70\":\"123456789ABCDEF011223344556677881\"}},\"chainid\":"
                      "\"zyn.exe[0x0000000000001234]\",\"chainmodule\":\"zyn.exe\",\"errInfo\":\"\"}");
    QTest::newRow("escaping")
        << 2 << QByteArray("{\"allFrame\":null,\"allImage\":null,\"chainid\":\"q\\\"b\\\\\",\"chainmodule\":"
                           "\"\\t\\n\\r\\b\\f\\u0001\\u001f/\",\"errInfo\":\"\"}");
    // A database path read raw from a module in the system's code page (c4 e3
    // is two characters in GBK) and a module name in UTF-8: the bytes as
    // they are, names and values alike.
    QTest::newRow("code page and UTF-8 bytes unchanged")
        << 3
        << QByteArray("{\"allFrame\":[{\"ImageName\":\"d\xc3\xa9j\xc3\xa0.dll\",\"offset\":16}],\"allImage\":{"
                      "\"d\xc3\xa9j\xc3\xa0.dll\":{\"CVData\":\"D:\\\\\xc4\xe3\\\\d.pdb\",\"ImagePath\":"
                      "\"C:\\\\Users\\\\Jos\xc3\xa9\\\\d\xc3\xa9j\xc3\xa0.dll\",\"ImageSize\":\"4096\",\"PdbSig70\":\"UNKNOW\"}},"
                      "\"chainid\":\"d\xc3\xa9j\xc3\xa0.dll[0x0000000000000010]\",\"chainmodule\":\"d\xc3\xa9j\xc3\xa0.dll\","
                      "\"errInfo\":\"\"}");
}

void StackDocumentsTest::stackWalkDocument()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, expected);
    KCallStackSample s;
    if (kind == 0) {
        s.errorInfo = "TargetThreadNull:87";
    } else if (kind == 1) {
        StackFrame a = frameAt("zyn.exe", 0x1234);
        StackFrame b = frameAt("core.dll", 0xFFFFFFFF);
        // Frames keep their order, innermost first, and are not sorted as the images are: zyn.exe
        // stays ahead of core.dll.
        s.frames = {a, b};
        // Inserted out of order: the document lists images by name.
        s.images["zyn.exe"] = ImageInfo{"zyn.exe", "zyn.pdb", 4096, "123456789ABCDEF011223344556677881",
                                        "C:\\suite\\zyn.exe"};
        s.images["core.dll"] = ImageInfo{"core.dll", "", 8192, "UNKNOW", "C:\\suite\\core.dll"};
        s.chainId = "zyn.exe[0x0000000000001234]";
        s.chainModule = "zyn.exe";
        s.state = Resolved;
    } else if (kind == 2) {
        s.chainId = "q\"b\\";
        // A hex escape swallows every hex digit after it. Here a backslash and a slash end the
        // two, so adding a letter such as 'a' after \x1f would change the character.
        s.chainModule = std::string("\t\n\r\b\f\x01\x1f/");
    } else {
        const std::string name = "d\xc3\xa9j\xc3\xa0.dll";
        const std::string path = "C:\\Users\\Jos\xc3\xa9\\" + name;
        s.frames = {frameAt(name, 0x10, path)};
        // c4 e3 is not valid UTF-8, so a writer that passed this path through QString as UTF-8
        // would replace the bytes. This is also why the result is compared as bytes and not
        // parsed.
        s.images[name] = ImageInfo{name, "D:\\\xc4\xe3\\d.pdb", 4096, "UNKNOW", path};
        s.chainId = name + "[0x0000000000000010]";
        s.chainModule = name;
        s.state = Resolved;
    }
    QByteArray out;
    buildStackWalkInfo(s, out);
    QCOMPARE(out, expected);
}

void StackDocumentsTest::documentKeepsNonAsciiText()
{
    // Paths under a user's home directory are often not ASCII: the document
    // carries their UTF-8 bytes as they are (two-, three- and four-byte
    // sequences), and a reader gets the same text back.
    const QString path = QStringLiteral("C:\\Users\\Jos\u00e9\\\u6587\\m\U0001F600.dll");
    // The chain id is left unset, and the expected document shows it as an empty string, not as
    // null or a missing member.
    KCallStackSample s;
    s.frames = {frameAt("m.dll", 1, path.toStdString())};
    s.images["m.dll"] = ImageInfo{"m.dll", "", 1, "UNKNOW", path.toStdString()};
    s.chainModule = path.toStdString();
    QByteArray out;
    buildStackWalkInfo(s, out);
    // The quotes belong to the value. Each backslash of the path is doubled by JSON and doubled
    // again by the C++ literal, hence four here.
    const QByteArray written = "\"C:\\\\Users\\\\Jos\xc3\xa9\\\\\xe6\x96\x87\\\\m\xf0\x9f\x98\x80.dll\"";
    QCOMPARE(out, "{\"allFrame\":[{\"ImageName\":\"m.dll\",\"offset\":1}],\"allImage\":{\"m.dll\":{\"CVData\":\"\","
                  "\"ImagePath\":" + written + ",\"ImageSize\":\"1\",\"PdbSig70\":\"UNKNOW\"}},\"chainid\":\"\","
                  "\"chainmodule\":" + written + ",\"errInfo\":\"\"}");
    // Unlike the code page row above, these bytes are valid UTF-8, so parsing must give back the
    // very path that went in.
    const QJsonObject doc = QJsonDocument::fromJson(out).object();
    QCOMPARE(doc.value("chainmodule").toString(), path);
    QCOMPARE(doc.value("allImage").toObject().value("m.dll").toObject().value("ImagePath").toString(), path);
}

// The rows give the written form with its quotation marks, since the test pastes it into the
// expected document both as a value and as a member name.
void StackDocumentsTest::crashInfoTextBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("non-ASCII as UTF-8")
        << QStringLiteral("Jos\u00e9 \u6587 \U0001F600") << QByteArray("\"Jos\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80\"");
    // JSON requires escapes only below 0x20, so 0x7f is expected as a raw byte.
    QTest::newRow("control characters") << QStringLiteral("a\tb\nc\x01\x1f\x7f")
                                        << QByteArray("\"a\\tb\\nc\\u0001\\u001f\x7f\"");
    QTest::newRow("quotation mark and backslash")
        << QStringLiteral("C:\\\"x\u00e9\"") << QByteArray("\"C:\\\\\\\"x\xc3\xa9\\\"\"");
}

void StackDocumentsTest::crashInfoTextBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    TestEnv env;
    QByteArray out;
    // The text goes in as version, launch drive and the name of an extra field, so names and
    // values meet the same escaping. "pictor" takes no document counters, so no registry value is
    // needed here.
    buildCrashInfo(QStringLiteral("pictor"), QStringLiteral("{t}"), text, QString(), text, QString(), -1, out,
                   {{text, QStringLiteral("x")}});
    const QByteArray app = QCoreApplication::applicationName().toUtf8();
    // Members in byte order: every row's text begins below "appver", so as
    // a member's name it comes first.
    QByteArray expected = "{\"appver\":" + written + ",\"buildid\":\"12.1.0.20261222\",\"crashproj\":\"pictor\","
                          "\"crashtype\":\"7\",\"expprocess\":\"" + app + "\",\"launchdrive\":" + written
                          + ",\"restartapp\":\"-1\",\"systemdrive\":\"\",\"traceid\":\"{t}\"}";
    // Index 1 is just past the opening brace. The closest case is "a\tb": it shares the 'a' of
    // "appver", but the tab (0x09) sorts below 'p'.
    expected.insert(1, written + ":\"x\",");
    QCOMPARE(out, expected);
}

// The members column lists what a row adds to the fixed set, as a JSON fragment without braces. An
// overridden crashtype does not go there, because the test takes it from the extra fields.
void StackDocumentsTest::crashInfoDocument_data()
{
    QTest::addColumn<QString>("crashProj");
    QTest::addColumn<QString>("counters"); // the registry value; null: absent
    QTest::addColumn<QString>("openDocId");
    QTest::addColumn<int>("restartApp");
    QTest::addColumn<QStringList>("extra"); // key, value pairs
    QTest::addColumn<QByteArray>("members"); // members besides the always-present ones
    QTest::addColumn<QByteArray>("literal"); // the whole document, when given

    // Parts are matched by position: 1 is doc_count, 0 dirty_doc_count, 2 proc_run_state, 3
    // doc_start_count, then added, saved and is_doc_modified. The literal also fixes the whole
    // document independently of the expectation the test assembles.
    QTest::newRow("zyn, seven parts")
        << "zyn" << "1|0|2|3|0|0|0" << "" << -1 << QStringList{}
        << QByteArray("\"added_doc_count\":\"0\",\"dirty_doc_count\":\"0\",\"doc_count\":\"1\","
                      "\"doc_start_count\":\"3\",\"is_doc_modified\":\"0\",\"proc_run_state\":\"2\","
                      "\"saved_doc_count\":\"0\"")
        << QByteArray("{\"added_doc_count\":\"0\",\"appver\":\"1.09\",\"buildid\":\"12.1.0.20261222\","
                      "\"crashproj\":\"zyn\",\"crashtype\":\"7\",\"dirty_doc_count\":\"0\",\"doc_count\":\"1\","
                      "\"doc_start_count\":\"3\",\"expprocess\":\"@APP@\",\"is_doc_modified\":\"0\","
                      "\"launchdrive\":\"SSD\",\"proc_run_state\":\"2\",\"restartapp\":\"-1\","
                      "\"saved_doc_count\":\"0\",\"systemdrive\":\"\",\"traceid\":\"{t}\"}");
    // Distinct numbers show which part feeds which member. Parts 8 and 9 appear nowhere and part
    // 10 becomes play_doc_count. This row also has a document id, which adds opendocid; the rows
    // with an empty id expect no such member.
    QTest::newRow("zyncalc, ten parts")
        << "zyncalc" << "1|2|3|4|5|6|7|8|9|10" << "doc{1}" << 1 << QStringList{}
        << QByteArray("\"added_doc_count\":\"5\",\"dirty_doc_count\":\"2\",\"doc_count\":\"1\","
                      "\"doc_start_count\":\"4\",\"is_doc_modified\":\"7\",\"opendocid\":\"doc{1}\","
                      "\"play_doc_count\":\"10\",\"proc_run_state\":\"3\",\"saved_doc_count\":\"6\"")
        << QByteArray();
    // Six parts are one short of the seven basic counters, and none is written, not even those
    // that are there.
    QTest::newRow("zynshow, six parts") << "zynshow" << "1|2|3|4|5|6" << "" << 0 << QStringList{} << QByteArray()
                                        << QByteArray();
    // Six bars separate seven empty parts. A split that skipped empty parts would find none and
    // lose all the counters.
    QTest::newRow("empty parts kept")
        << "zyn" << "||||||" << "" << 0 << QStringList{}
        << QByteArray("\"added_doc_count\":\"\",\"dirty_doc_count\":\"\",\"doc_count\":\"\",\"doc_start_count\":"
                      "\"\",\"is_doc_modified\":\"\",\"proc_run_state\":\"\",\"saved_doc_count\":\"\"")
        << QByteArray();
    QTest::newRow("pictor reads no counters") << "pictor" << "1|0|2|3|0|0|0" << "" << -1 << QStringList{}
                                              << QByteArray() << QByteArray();
    // The value is planted under this spelling as well, so the missing counters come from a
    // case-sensitive match of the project name.
    QTest::newRow("Zyn is not zyn") << "Zyn" << "1|0|2|3|0|0|0" << "" << -1 << QStringList{} << QByteArray()
                                    << QByteArray();
    // A null string, not an empty one: the test tells them apart and plants no value at all for
    // null.
    QTest::newRow("no value") << "zyn" << QString() << "" << -1 << QStringList{} << QByteArray() << QByteArray();
    // The pairs are key then value. The empty key must vanish, and crashtype 9 must replace the
    // built-in 7, not appear beside it.
    QTest::newRow("extra fields, empty key dropped, later wins")
        << "pictor" << QString() << "" << -1 << QStringList{"etlinfo", "1", "", "x", "crashtype", "9"}
        << QByteArray("\"etlinfo\":\"1\"") << QByteArray();
}

void StackDocumentsTest::crashInfoDocument()
{
    QFETCH(QString, crashProj);
    QFETCH(QString, counters);
    QFETCH(QString, openDocId);
    QFETCH(int, restartApp);
    QFETCH(QStringList, extra);
    QFETCH(QByteArray, members);
    QFETCH(QByteArray, literal);

    TestEnv env;
    // A value left by an earlier run would give counters to rows that expect none.
    TestEnv::clearRegistry();
    // The project name is part of the key and this process's id goes into the value name, so the
    // builder finds the counters only if it derives both the same way.
    const QString key = QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\%1\\ExceptExitOp").arg(crashProj);
    if (!counters.isNull())
        TestEnv::setRegistryValue(key, documentCounterValueName(quint32(QCoreApplication::applicationPid())),
                                  counters);
    QMap<QString, QString> extraFields;
    // Testing i + 1 leaves out a last key that has no value, where extra[i + 1] would be out of
    // range.
    for (int i = 0; i + 1 < extra.size(); i += 2)
        extraFields.insert(extra[i], extra[i + 1]);

    QByteArray out;
    buildCrashInfo(crashProj, QStringLiteral("{t}"), QStringLiteral("1.09"), openDocId, QStringLiteral("SSD"),
                   QString(), restartApp, out, extraFields);
    // Cleared before the checks, because a failing QCOMPARE returns from the function at once and
    // would leave the value behind for the next row.
    TestEnv::clearRegistry();

    const QString crashType = extraFields.value(QStringLiteral("crashtype"), QStringLiteral("7"));
    const QByteArray app = QCoreApplication::applicationName().toUtf8();
    // The document names the running program, which the table cannot know, so @APP@ is filled in
    // here.
    if (!literal.isEmpty())
        QCOMPARE(out, literal.replace("@APP@", app));

    // Parsed back: exact members and values; and the bytes in byte order.
    const QJsonObject doc = QJsonDocument::fromJson(out).object();
    // Text that does not parse gives an empty object. Stopping here prints the raw bytes, which
    // say more than a comparison of objects.
    QVERIFY2(!doc.isEmpty(), out.constData());
    QJsonObject want{{"appver", "1.09"},
                     {"buildid", "12.1.0.20261222"},
                     {"crashproj", crashProj},
                     {"crashtype", crashType},
                     {"expprocess", QString::fromUtf8(app)},
                     {"launchdrive", "SSD"},
                     {"systemdrive", ""},
                     {"restartapp", QString::number(restartApp)},
                     {"traceid", "{t}"}};
    // An empty fragment becomes "{}", so rows without additional members need no special case.
    const QJsonObject extraMembers = QJsonDocument::fromJson("{" + members + "}").object();
    for (auto it = extraMembers.begin(); it != extraMembers.end(); ++it)
        want.insert(it.key(), it.value());
    // Comparing objects catches missing, surplus and wrongly typed members, such as restartapp
    // written as the number -1, but not their order. The byte comparison below covers that.
    QCOMPARE(doc, want);

    QByteArrayList keys;
    for (const QString &k : want.keys())
        keys << k.toUtf8();
    // Sorted as UTF-8 bytes, the order the document promises, and not left to the order in which
    // QJsonObject returns its keys.
    std::sort(keys.begin(), keys.end());
    QByteArray bytes = "{";
    for (const QByteArray &k : keys) {
        if (bytes.size() > 1)
            bytes += ',';
        // Nothing is escaped here, so the values in these rows must be free of quotation marks,
        // backslashes and control characters. Text that needs escaping belongs in
        // crashInfoTextBytes().
        bytes += "\"" + k + "\":\"" + want.value(QString::fromUtf8(k)).toString().toUtf8() + "\"";
    }
    bytes += "}";
    QCOMPARE(out, bytes);
}

QTEST_GUILESS_MAIN(StackDocumentsTest)
#include "tst_stack_documents.moc"
