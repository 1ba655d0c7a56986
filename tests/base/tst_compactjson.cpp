// The documents' one-line JSON form: for text that needs no \u escape it is
// byte for byte what the library wrote before (JsonCpp's fast writer without
// its line feed); UTF-8 and bytes that are not UTF-8 go out unchanged, and
// only the quotation mark, the backslash and the control characters are
// escaped.
#include <QtTest>

#include "base/compactjson.h"

#include <json/json.h>

#include <limits>

// Test table columns are typed by Qt's metatype system, which knows Json::Value just through this
// declaration; it has to stand at global scope ahead of the first use.
Q_DECLARE_METATYPE(Json::Value)

namespace {

QByteArray fastWriterForm(const Json::Value &value)
{
#if defined(__GNUC__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    const std::string text = writer.write(value);
#if defined(__GNUC__)
#  pragma GCC diagnostic pop
#endif
    return QByteArray(text.data(), int(text.size()));
}

// The explicit size lets a NUL byte be part of the text; a Value made from the bare pointer would
// end at the first one.
Json::Value bytes(const char *data, int size) { return Json::Value(std::string(data, size_t(size))); }

} // namespace

class CompactJsonTest : public QObject
{
    Q_OBJECT
private slots:
    void sameAsBefore_data();
    void sameAsBefore();
    void textBytes_data();
    void textBytes();
};

void CompactJsonTest::sameAsBefore_data()
{
    QTest::addColumn<Json::Value>("value");

    Json::Value nested(Json::objectValue);
    // JsonCpp keeps members sorted by name, so a is written first and z last, whatever the order
    // of insertion here.
    nested["z"] = "last";
    nested["a"] = Json::Value(Json::arrayValue);
    nested["a"].append(1);
    nested["a"].append(Json::Value(Json::objectValue));
    nested["a"].append(Json::Value(Json::arrayValue));
    Json::Value inner(Json::objectValue);
    inner["k"] = Json::Value(Json::nullValue);
    inner["b"] = true;
    nested["a"].append(inner);
    // The two ends of the 64-bit range: 18446744073709551615 fits no signed 64-bit type, and the
    // minimum below has no positive counterpart in Int64. Passing the first through a double would
    // change its digits.
    nested["m"] = Json::Value(Json::UInt64(std::numeric_limits<quint64>::max()));
    nested["n"] = Json::Value(Json::Int64(std::numeric_limits<qint64>::min()));
    nested["d"] = 0.1;
    nested["e"] = 1e300;
    QTest::newRow("nested, numbers, null, empty containers") << nested;

    Json::Value longArray(Json::arrayValue); // past the styled writers' line margin
    for (int i = 0; i < 40; ++i)
        longArray.append(std::string(i, 'x'));
    QTest::newRow("long array of strings") << longArray;

    Json::Value deep(Json::arrayValue);
    for (int i = 0; i < 30; ++i) {
        Json::Value member(Json::objectValue);
        member["pid"] = std::to_string(i);
        member["tid"] = "7";
        deep.append(member);
    }
    QTest::newRow("array of objects") << deep;

    Json::Value escapes(Json::objectValue);
    // The literal has nine characters, so length 10 takes in its terminating NUL as well and the
    // value ends with a character that has to be escaped.
    escapes["q\"b\\"] = std::string("\t\n\r\b\f\x01\x1f/\x7f", 10);
    escapes["nul"] = bytes("a\0b", 3);
    QTest::newRow("ASCII escapes in names and values") << escapes;

    QTest::newRow("empty object") << Json::Value(Json::objectValue);
    QTest::newRow("null") << Json::Value(Json::nullValue);
}

void CompactJsonTest::sameAsBefore()
{
    QFETCH(Json::Value, value);
    QCOMPARE(compactJson(value), fastWriterForm(value));
}

void CompactJsonTest::textBytes_data()
{
    QTest::addColumn<Json::Value>("text");
    QTest::addColumn<QByteArray>("expected"); // the member "t" as written

    QTest::newRow("two-byte UTF-8") << Json::Value("Jos\xc3\xa9") << QByteArray("\"Jos\xc3\xa9\"");
    QTest::newRow("three- and four-byte UTF-8")
        << Json::Value("\xe6\x96\x87\\m\xf0\x9f\x98\x80.dll") << QByteArray("\"\xe6\x96\x87\\\\m\xf0\x9f\x98\x80.dll\"");
    QTest::newRow("code page bytes, not UTF-8") << Json::Value("\xc4\xe3.pdb") << QByteArray("\"\xc4\xe3.pdb\"");
    // 0x80 has no lead byte before it, and e6 96 lacks the third byte its lead announces. The
    // sequence is cut at the very end of the text, where a decoder could read too far.
    QTest::newRow("lone continuation and cut sequence")
        << Json::Value("\x80x\xe6\x96") << QByteArray("\"\x80x\xe6\x96\"");
    // ed a0 80 would decode to the surrogate U+D800 and c0 af to a slash in two bytes. Strict
    // UTF-8 forbids both, yet the bytes must come out as they went in.
    QTest::newRow("encoded surrogate, overlong slash")
        << Json::Value("\xed\xa0\x80\xc0\xaf") << QByteArray("\"\xed\xa0\x80\xc0\xaf\"");
    QTest::newRow("control characters escaped, DEL kept")
        << bytes("\x01\x1f\x7f\n\0", 5) << QByteArray("\"\\u0001\\u001f\x7f\\n\\u0000\"");
    QTest::newRow("quotation mark and backslash")
        << Json::Value("C:\\\"x\xc3\xa9\"") << QByteArray("\"C:\\\\\\\"x\xc3\xa9\\\"\"");
}

void CompactJsonTest::textBytes()
{
    QFETCH(Json::Value, text);
    QFETCH(QByteArray, expected);
    Json::Value root(Json::objectValue);
    root["t"] = text;
    QCOMPARE(compactJson(root), "{\"t\":" + expected + "}");

    // The same bytes as a member's name.
    Json::Value named(Json::objectValue);
    // The name is passed as a std::string, so the row with a NUL byte keeps its full length as a
    // name.
    named[text.asString()] = 1;
    QCOMPARE(compactJson(named), "{" + expected + ":1}");

    // And a JSON reader gets the original bytes back.
    Json::Value back;
    std::string errors;
    const std::string written = compactJson(root).toStdString();
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // parse gets two pointers into written, so the text has to be a named variable that outlives
    // the call.
    QVERIFY(reader->parse(written.data(), written.data() + written.size(), &back, &errors));
    QCOMPARE(QByteArray::fromStdString(back["t"].asString()), QByteArray::fromStdString(text.asString()));
}

QTEST_GUILESS_MAIN(CompactJsonTest)
#include "tst_compactjson.moc"
