// The debug identity of an image (the CodeView record) over crafted images,
// and its signature text.
#include "stack/codeview.h"

#include <QtTest>

#include "stack/callstacksampler.h"
#include "stack/moduletable.h"
#include "stack/stackcapture.h"
#include "stack/stackcapture_win.h"
#include "stack/stackdocuments.h"
#include "stackfixtures.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// Runs the CodeView reader over crafted images and checks the hex text its signatures are made of.
// The data rows start from a valid image, and most patch a field or two, then state the signature
// and database path expected. The test function presents those bytes as a range at an invented
// address. A record that cannot be read must give UNKNOW and leave the caller's path alone, while
// a damaged path still comes with a full signature. The patched offsets follow the fixture's
// layout, so the two must change together.
class CodeViewTest : public QObject
{
    Q_OBJECT
private slots:
    void codeView_data();
    void codeView();
    void signatureText_data();
    void signatureText();
};

void CodeViewTest::codeView_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<qulonglong>("imageOffset"); // image base relative to the range's start
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QByteArray>("pdbPath");

    // 32 digits of GUID, then the age in hex without leading zeros: age 1 adds the last digit. Age
    // 0 adds none.
    const QString sig1 = QStringLiteral("123456789ABCDEF011223344556677881");
    QTest::newRow("valid") << craftedImage() << 0ull << sig1 << QByteArray("D:\\build\\out\\app.pdb");
    QTest::newRow("empty path") << craftedImage("") << 0ull << sig1 << QByteArray();
    QTest::newRow("age 0") << craftedImage("x.pdb", 0) << 0ull << QStringLiteral("123456789ABCDEF01122334455667788")
                           << QByteArray("x.pdb");
    QTest::newRow("age 0x1A") << craftedImage("x.pdb", 0x1A) << 0ull
                              << QStringLiteral("123456789ABCDEF011223344556677881A") << QByteArray("x.pdb");

    QByteArray b = craftedImage();
    // 0x3C holds the offset of the PE headers. Where a row expects UNKNOW, its empty pdbPath is
    // not what codeView() compares with.
    put32(b, 0x3C, 0x3F0);
    QTest::newRow("headers past the end") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    // In 32 bits, 0xFFFFFFF0 + 0x10 is 0, so an end check that adds first would pass.
    put32(b, 0x3C, 0xFFFFFFF0);
    QTest::newRow("headers offset wrapping") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    // The debug directory's address in a 32-bit optional header: 24 + 96 + 6 * 8 = 168. An entry
    // takes 28 bytes, so one at 0x3F0 would run to 0x40C.
    put32(b, 0x80 + 168, 0x3F0);
    QTest::newRow("debug entry crossing the end") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    put32(b, 0x80 + 168, 0xFFFFFFFF);
    QTest::newRow("debug entry address wrapping") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    // The debug entry is at 0x200: type at +12, data size at +16, data address at +20. CodeView is
    // type 2.
    put32(b, 0x200 + 12, 4);
    QTest::newRow("first entry not CodeView") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    b.replace(0x240, 4, "NB10");
    QTest::newRow("no RSDS") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    put32(b, 0x200 + 20, 0x3F0);
    QTest::newRow("record header crossing the end") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();

    // The database path: never past the record's size, its terminator or
    // the module's end.
    b = craftedImage("abc.pdb");
    put32(b, 0x200 + 16, 0xFFFFFFFF);
    QTest::newRow("huge size stops at the terminator") << b << 0ull << sig1 << QByteArray("abc.pdb");
    b = craftedImage("", 1, 0x400);
    // The path starts after the 24-byte record header, at 0x240 + 24 = 0x258. Filling up to 0x400
    // leaves no terminator, so the read has to stop after 424 characters.
    b.replace(0x258, 0x400 - 0x258, QByteArray(0x400 - 0x258, 'p'));
    put32(b, 0x200 + 16, 0xFFFFFFFF);
    QTest::newRow("unterminated path stops at the module's end")
        << b << 0ull << sig1 << QByteArray(0x400 - 0x258, 'p');
    b = craftedImage("abcdef.pdb");
    put32(b, 0x200 + 16, 24 + 3);
    QTest::newRow("size cuts the path") << b << 0ull << sig1 << QByteArray("abc");
    b = craftedImage("abc.pdb");
    // 10 - 24 would wrap to a huge length if unsigned. The path must be empty, yet the signature
    // stays whole.
    put32(b, 0x200 + 16, 10);
    QTest::newRow("size below the header") << b << 0ull << sig1 << QByteArray();
    QTest::newRow("record ending at the module's end")
        << craftedImage("", 1, 0x258) << 0ull << sig1 << QByteArray();

    // The module found by name lies elsewhere than the range.
    QTest::newRow("image outside the range") << craftedImage() << 0x10000ull << QStringLiteral("UNKNOW")
                                             << QByteArray();
    // The base is still inside the range, but its headers offset field would be at 0x3E0 + 0x3C =
    // 0x41C.
    QTest::newRow("image base near the range's end") << craftedImage() << 0x3E0ull << QStringLiteral("UNKNOW")
                                                     << QByteArray();
}

void CodeViewTest::codeView()
{
    QFETCH(QByteArray, image);
    QFETCH(qulonglong, imageOffset);
    QFETCH(QString, signature);
    QFETCH(QByteArray, pdbPath);

    ImageRangeView view;
    view.data = reinterpret_cast<const unsigned char *>(image.constData());
    // An invented address: the bytes are at view.data, so the reader must translate addresses and
    // not dereference them.
    view.begin = 0x7FFF0000;
    view.end = view.begin + uint64_t(image.size());
    std::string path = "untouched";
    const std::string result = codeViewSignature(view, view.begin + imageOffset, path);
    QCOMPARE(QString::fromStdString(result), signature);
    QCOMPARE(QByteArray::fromStdString(path), signature == QLatin1String("UNKNOW") ? QByteArray("untouched") : pdbPath);
}

void CodeViewTest::signatureText_data()
{
    QTest::addColumn<qulonglong>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("keepZeros");
    QTest::addColumn<QString>("text");

    QTest::newRow("offset, 16 digits") << 0x123ABull << 16 << true << QStringLiteral("00000000000123AB");
    QTest::newRow("age 1") << 1ull << 8 << false << QStringLiteral("1");
    QTest::newRow("age 0") << 0ull << 8 << false << QString();
    QTest::newRow("age 0x1A") << 0x1Aull << 8 << false << QStringLiteral("1A");
    QTest::newRow("width cuts high digits") << 0xABCDull << 2 << true << QStringLiteral("CD");
    QTest::newRow("zeros inside kept") << 0x1002ull << 8 << false << QStringLiteral("1002");
    QTest::newRow("full 64 bits") << 0xFEDCBA9876543210ull << 16 << true << QStringLiteral("FEDCBA9876543210");
}

void CodeViewTest::signatureText()
{
    QFETCH(qulonglong, value);
    QFETCH(int, width);
    QFETCH(bool, keepZeros);
    QFETCH(QString, text);
    // The age has 32 bits, so the 64-bit row passes its low half below: 0xFEDCBA9876543210 gives
    // 76543210 after the GUID.
    QCOMPARE(QString::fromStdString(hexDigits(value, width, keepZeros)), text);
    // The GUID's text is 32 characters followed by the age's.
    QCOMPARE(QString::fromStdString(pdbSignatureText(kGuid, quint32(value))),
             QStringLiteral("123456789ABCDEF01122334455667788") + QString::fromStdString(hexDigits(quint32(value), 8, false)));
}

QTEST_GUILESS_MAIN(CodeViewTest)
#include "tst_stack_codeview.moc"
