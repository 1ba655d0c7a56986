// Stack sampling: the frame walk over fake stacks, the CodeView parse over
// crafted images, attribution, filtering and comparison over value tables,
// the two documents byte for byte, and captures of a real thread of this
// process (blocked in a known chain, or holding every heap's lock).
#include <QtTest>

#include "plugin/processperformancemonitor.h"
#include "stack/callstacksampler.h"
#include "stack/codeview.h"
#include "stack/framewalk.h"
#include "stack/moduletable.h"
#include "stack/stackcapture.h"
#include "stack/stackdocuments.h"
#include "support/childprogram.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

using Words = QVector<quint32>;
using Addresses = QVector<qulonglong>;
using Offsets = QVector<qulonglong>;

namespace {

// ---- a fake stack: words at kOrigin + 4 * index ----
const quint32 kOrigin = 0x00100000;
// Frames are placed by word index and addressed in bytes: index 4 is 0x00100010 and index 64, one
// past a 64-word stack, is 0x00100100. Rows give addresses through this helper so that they hold
// if kOrigin changes.
quint32 wordAddress(int index) { return kOrigin + 4 * quint32(index); }

// A stack of `size` words holding a chain of frames at the given word
// indices, each saving the next frame's address and a return address.
Words chainStack(int size, const QVector<int> &frameIndices, const QVector<quint32> &returns, quint32 lastSaved = 0)
{
    // Words that belong to no frame get 0xCCCCCCCC, far above the fake stack, so a walk that read
    // the wrong word would turn up a strange return address or leave the copy instead of stopping
    // quietly on a zero.
    Words words(size, 0xCCCCCCCC);
    for (int k = 0; k < frameIndices.size(); ++k) {
        const int at = frameIndices[k];
        // A frame is two words: the saved frame pointer, then the return address. With indices 4
        // and 10, word 4 holds wordAddress(10), which is 0x00100028, and word 10 holds lastSaved.
        // The default lastSaved of 0 ends the chain; other values let a row end it badly.
        words[at] = k + 1 < frameIndices.size() ? wordAddress(frameIndices[k + 1]) : lastSaved;
        // value() gives 0 when fewer returns than frames are listed, and the walk takes a zero
        // return as nothing to record.
        words[at + 1] = returns.value(k);
    }
    return words;
}

struct Crafted {
    QByteArray bytes;
};

// Overwrites four existing bytes with the value, least significant byte first, as the image format
// stores its numbers: put32(b, 0x3C, 0x80) leaves 80 00 00 00 at 0x3C. The buffer must already
// reach at + 4, since the bytes are written by index and the array is not grown.
void put32(QByteArray &b, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xFF);
}

const unsigned char kGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// A minimal image: headers at 0x80, debug directory at 0x200, CodeView
// record at 0x240 holding path (with its terminator unless told otherwise).
QByteArray craftedImage(const QByteArray &path = "D:\\build\\out\\app.pdb", quint32 age = 1, int size = 0x400)
{
    // The zero fill matters beyond the fields set below: it supplies the path's terminator
    // wherever the path ends before the image does, and it leaves the fields that are not set
    // reading as zero.
    QByteArray b(size, '\0');
    put32(b, 0x3C, 0x80);
    // The length is given because the signature ends in two zero bytes, which a plain C string
    // conversion would drop.
    b.replace(0x80, 4, QByteArray("PE\0\0", 4));
    // 168 is the distance from the PE signature to the debug entry of the data directory in a
    // 32-bit image: 4 for the signature, 20 for the file header, 96 up to the directories, and 6
    // entries of 8 bytes. The next field, at 172, is the directory's size, 28 bytes for one debug
    // entry.
    put32(b, 0x80 + 168, 0x200);
    put32(b, 0x80 + 172, 28);
    // Within the debug entry, offset 12 is the type (2 means CodeView), 16 the size of the record
    // and 20 the record's address relative to the image base. The failure rows break these one at
    // a time.
    put32(b, 0x200 + 12, 2);
    // The record is 4 bytes of RSDS, 16 of GUID and 4 of age, so 24, then the path and its
    // terminator. The default path has 20 characters, which makes 45.
    put32(b, 0x200 + 16, quint32(24 + path.size() + 1));
    put32(b, 0x200 + 20, 0x240);
    b.replace(0x240, 4, QByteArray("RSDS"));
    b.replace(0x244, 16, QByteArray(reinterpret_cast<const char *>(kGuid), 16));
    put32(b, 0x254, age);
    // A path that does not fit is left out, because replace() would otherwise lengthen the array
    // and the image would no longer have the size the row asked for.
    if (0x258 + path.size() <= size)
        b.replace(0x258, path.size(), path);
    return b;
}

// All frames made here share the range 0x400000 to 0x500000, with moduleEnd exclusive, so an image
// size derived from one is 0x100000. Without a path the module is put under C:\suite\office,
// outside the Windows directory.
StackFrame frameAt(const std::string &name, uint64_t offset, const std::string &path = std::string())
{
    StackFrame f;
    f.moduleName = name;
    f.offset = offset;
    f.moduleBase = 0x400000;
    f.moduleEnd = 0x500000;
    f.modulePath = path.empty() ? "C:\\suite\\office\\" + name : path;
    return f;
}

// The frames differ in nothing but their offset, so a comparison of two such samples is decided by
// the offsets alone. The state is set by hand to skip resolving and filtering, and one raw address
// is added per frame to keep both lists the same length.
KCallStackSample filteredSample(const Offsets &offsets)
{
    KCallStackSample s;
    for (qulonglong o : offsets) {
        s.frames.push_back(frameAt("a.dll", o));
        s.rawFrames.push_back(0x400000 + o);
    }
    s.state = Filtered;
    return s;
}

// A record's last address is inclusive, unlike the exclusive end of a frame: base 0x10000000 with
// size 0x1000 gives last 0x10000FFF. A size of 0 would put last below base.
ModuleRecord row(uint64_t base, uint64_t size, const std::string &name, const std::string &path)
{
    ModuleRecord r;
    r.base = base;
    r.last = base + size - 1;
    r.name = name;
    r.path = path;
    return r;
}

// The layout is chosen for its edges: app.exe and core.dll touch at 0x10001000, a gap runs from
// 0x10002000 up to ntdll.dll at 0x20000000, and nothing follows 0x20000FFF. The rows are in
// ascending address order.
std::vector<ModuleRecord> threeModules()
{
    return {row(0x10000000, 0x1000, "app.exe", "C:\\suite\\office\\app.exe"),
            row(0x10001000, 0x1000, "core.dll", "C:\\suite\\office\\core.dll"),
            row(0x20000000, 0x1000, "ntdll.dll", "C:\\windows\\system32\\ntdll.dll")};
}

} // namespace

// ---- the real thread the capture tests stop ----
namespace chain {
// Shared by the tests that block a thread. Each one clears the flag and makes a new event before
// it creates its thread, and sets the flag before it signals, so that the woken thread finds it
// true.
std::atomic<bool> release{false};
// Volatile, so the additions after the calls cannot be dropped. Work left to do after a call keeps
// the compiler from turning that call into a jump, which would remove the caller's return address
// from the stack.
volatile int sink = 0;
HANDLE wake = nullptr;

// The functions of the chain are kept out of line so that each has a frame and an address range of
// its own, which the capture tests look for among the return addresses.
extern "C" __declspec(noinline) void stackTestInner()
{
    // The flag decides and the event only wakes: a wait that returns early goes round again. A
    // thread that arrives after the signal does not block, as the flag is already set and the
    // event is manual-reset.
    while (!release.load())
        WaitForSingleObject(wake, INFINITE);
    sink = sink + 1;
}
extern "C" __declspec(noinline) void stackTestMiddle()
{
    stackTestInner();
    sink = sink + 2;
}
extern "C" __declspec(noinline) void stackTestOuter()
{
    stackTestMiddle();
    sink = sink + 3;
}
DWORD WINAPI blockedThread(void *)
{
    stackTestOuter();
    return 0;
}

// A frame holding a large local array: the live stack is deeper than the
// capture's first buffer.
extern "C" __declspec(noinline) void stackTestLargeFrame()
{
    // 320 KiB, or 327680 bytes, between this frame and its callee. The volatile writes at both
    // ends, and the reads after the call, keep the compiler from removing or shrinking the array.
    volatile char pad[320 * 1024];
    pad[0] = 1;
    pad[sizeof(pad) - 1] = 2;
    stackTestMiddle();
    sink = sink + pad[0] + pad[sizeof(pad) - 1];
}
DWORD WINAPI deepThread(void *)
{
    stackTestLargeFrame();
    return 0;
}

// Holds every heap of the process locked until told to stop.
std::atomic<bool> lockHeaps{false};
// The three flags form a handshake: the test sets lockHeaps, the thread answers with heapsLocked
// once its locks are taken, and the test ends the hold with unlockHeaps. The test clears all three
// before it creates the thread.
std::atomic<bool> heapsLocked{false};
std::atomic<bool> unlockHeaps{false};
// The thread first waits without any lock, which gives the test time to do its own allocating
// preparation. It uses only its stack and sleeps while it holds the heaps, so it needs nothing
// from them until they are released.
DWORD WINAPI heapLockingThread(void *)
{
    while (!lockHeaps.load())
        Sleep(1);
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    // Counts the locks taken, so that the loop at the end releases exactly that number, in the
    // reverse of the order they were taken.
    DWORD held = 0;
    for (; held < count && held < 64; ++held)
        HeapLock(heaps[held]);
    // Set after the last lock and not before: the test starts to suspend the thread when it sees
    // this, and a thread stopped between two locks would leave some heaps usable and prove less.
    heapsLocked = true;
    while (!unlockHeaps.load())
        Sleep(5);
    for (DWORD i = held; i > 0; --i)
        HeapUnlock(heaps[i - 1]);
    return 0;
}
} // namespace chain

// Qt Test runs the private slots in the order declared here and calls each once for every row that
// the slot with the same name and a _data ending provides. A check that fails returns from the
// slot at once, which is why the tests with threads or registry values clean up before they check.
class StackTest : public QObject
{
    Q_OBJECT
private slots:
    void walk_data();
    void walk();
    void walkReadsOnlyInsideTheCopy();
    void walkWithoutContext();
    void codeView_data();
    void codeView();
    void signatureText_data();
    void signatureText();
    void systemPath_data();
    void systemPath();
    void resolve_data();
    void resolve();
    void collectImages();
    void filter_data();
    void filter();
    void processWideDirectories_data();
    void processWideDirectories();
    void sameStack_data();
    void sameStack();
    void compareKeepsLastMatch();
    void compareSharesOneRefresh();
    void stackWalkDocument_data();
    void stackWalkDocument();
    void documentKeepsNonAsciiText();
    void crashInfoTextBytes_data();
    void crashInfoTextBytes();
    void crashInfoDocument_data();
    void crashInfoDocument();
    void missingThreadGivesTargetThreadNull();
    void captureOfBlockedThread();
    void captureOfDeepStack();
    void signatureOfLoadedModule();
    void signatureReadOutlivesAnUnloadByAnotherCaller();
    void captureWhileHeapsLocked();
    void stopTraceRecording_data();
    void stopTraceRecording();
};

// ---------------------------------------------------------------- walk

void StackTest::walk_data()
{
    QTest::addColumn<Words>("stack");
    QTest::addColumn<quint32>("fp");
    // Zero asks walk() to fill in the real bound, so a row spells out base or limit only when that
    // bound is what it tests. A base or limit of exactly zero can therefore not be tested through
    // this table.
    QTest::addColumn<quint32>("base");  // 0: end of the fake stack
    QTest::addColumn<quint32>("limit"); // 0: kOrigin
    QTest::addColumn<int>("maxFrames");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<Addresses>("frames");

    const quint32 end = wordAddress(64);
    // The walk starts at word 4 and follows 4, 10, 20. Each step records the word above the saved
    // pointer, giving 0x401010, 0x401020 and 0x401030, and the saved zero in word 20 ends it.
    QTest::newRow("three-frame chain") << chainStack(64, {4, 10, 20}, {0x401010, 0x401020, 0x401030})
                                       << wordAddress(4) << 0u << 0u << 50 << true
                                       << Addresses{0x401010, 0x401020, 0x401030};
    QTest::newRow("fp zero") << chainStack(64, {4}, {0x401010}) << 0u << 0u << 0u << 50 << true << Addresses{};
    // The limit is exclusive: a frame pointer equal to it already stops the walk before anything
    // is read.
    QTest::newRow("fp at limit") << chainStack(64, {4}, {0x401010}) << wordAddress(4) << 0u << wordAddress(4) << 50
                                 << true << Addresses{};
    QTest::newRow("fp below limit") << chainStack(64, {4}, {0x401010}) << wordAddress(4) << 0u << wordAddress(5)
                                    << 50 << true << Addresses{};
    // The frame's return address lies 4 above the frame pointer, so a frame at base minus 4 would
    // have it at base itself, outside the stack. The next row, at base minus 8, is the highest
    // frame accepted: word 62 with its return in word 63.
    QTest::newRow("fp at base minus 4") << chainStack(64, {60}, {0x401010}) << end - 4 << end << 0u << 50 << true
                                        << Addresses{};
    QTest::newRow("fp just inside base minus 4")
        << chainStack(64, {62}, {0x401010}) << end - 8 << end << 0u << 50 << true << Addresses{0x401010};
    // The walk starts at the second frame here, so the frame at word 4 plays no part. A saved
    // pointer of zero marks the outermost frame, whose own return address still counts.
    QTest::newRow("saved fp zero ends after its return")
        << chainStack(64, {4, 10}, {0x401010, 0x401020}, 0) << wordAddress(10) << 0u << 0u << 50 << true
        << Addresses{0x401020};
    // A frame that points to itself is dropped with its return address, while in the next row a
    // saved pointer below the frame keeps the return and then stops. The test for equality
    // therefore has to come before the return is recorded, and the test for climbing after it.
    QTest::newRow("saved fp equal ends before its return")
        << chainStack(64, {4}, {0x401010}, wordAddress(4)) << wordAddress(4) << 0u << 0u << 50 << true
        << Addresses{};
    QTest::newRow("saved fp below ends the walk")
        << chainStack(64, {4, 10}, {0x401010, 0x401020}, wordAddress(2)) << wordAddress(4) << 0u << 0u << 50
        << true << Addresses{0x401010};
    // With two steps allowed, the first records 0x401010 and the second meets the zero return,
    // which is not recorded but uses up the step. The third frame, with 0x401030, is not reached.
    QTest::newRow("zero return consumes a step")
        << chainStack(64, {4, 10, 20}, {0x401010, 0, 0x401030}) << wordAddress(4) << 0u << 0u << 2 << true
        << Addresses{0x401010};
    // Word 200 is below the stated base at word 400, so the bounds accept it, but only 64 words
    // were copied and the read fails. The walk then returns false, and the two addresses found
    // earlier stay in the sample.
    QTest::newRow("chain leaving the copy fails, keeps what it found")
        << chainStack(64, {4, 10}, {0x401010, 0x401020}, wordAddress(200)) << wordAddress(4) << wordAddress(400)
        << 0u << 50 << false << Addresses{0x401010, 0x401020};
    QTest::newRow("return word outside the copy fails")
        << chainStack(64, {4, 63}, {0x401010, 0}) << wordAddress(4) << wordAddress(400) << 0u << 50 << false
        << Addresses{0x401010};
    // A base of 2 minus 4 wraps to 0xFFFFFFFE in unsigned arithmetic, a bound that nearly any
    // frame pointer would pass. The walk has to end with nothing collected instead.
    QTest::newRow("base below four collects nothing")
        << chainStack(64, {4}, {0x401010}) << wordAddress(4) << 2u << 0u << 50 << true << Addresses{};

    // More than 50 climbing frames: exactly 50 steps.
    QVector<int> at;
    QVector<quint32> rets;
    Addresses first50;
    // Frames sit at every second word from 2 to 120, each directly above the return of the one
    // before, and fit the 128-word stack. The last return expected is number 49, 0x500031; frames
    // 50 to 59 are valid but past the step count.
    for (int k = 0; k < 60; ++k) {
        at << 2 + 2 * k;
        rets << 0x500000 + quint32(k);
        if (k < 50)
            first50 << 0x500000 + quint32(k);
    }
    QTest::newRow("sixty frames, fifty steps") << chainStack(128, at, rets) << wordAddress(2) << 0u << 0u << 50
                                               << true << first50;
}

void StackTest::walk()
{
    QFETCH(Words, stack);
    QFETCH(quint32, fp);
    QFETCH(quint32, base);
    QFETCH(quint32, limit);
    QFETCH(int, maxFrames);
    QFETCH(bool, ok);
    QFETCH(Addresses, frames);

    // The reader is given the byte size, 256 for a 64-word stack, and presents those bytes as if
    // they lay at kOrigin. The addresses in the table are therefore plain numbers and need not
    // exist in this process.
    const StackCopyReader reader(kOrigin, reinterpret_cast<const unsigned char *>(stack.constData()),
                                 size_t(stack.size()) * 4);
    KCallStackSample sample;
    QCOMPARE(walkFramePointers(KStoppedThread::at(fp, reader), base ? base : wordAddress(stack.size()),
                               limit ? limit : kOrigin, maxFrames, sample),
             ok);
    QCOMPARE(Addresses(sample.rawFrames.begin(), sample.rawFrames.end()), frames);
    // The walk itself sets neither an error text nor a state when a read fails; it reports that by
    // its return value alone. Marking a sample as Captured is left to the capture code that calls
    // it.
    QVERIFY(sample.errorInfo.empty());
    QCOMPARE(int(sample.state), int(Empty));
}

void StackTest::walkReadsOnlyInsideTheCopy()
{
    const unsigned char bytes[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    const StackCopyReader reader(0x1000, bytes, sizeof(bytes));
    quint32 word = 0;
    // The copy covers 0x1000 up to but not including 0x1008, so 0x1004 is the last address at
    // which a whole word fits.
    QVERIFY(reader.readWord(0x1004, word));
    QCOMPARE(word, 2u);
    QVERIFY(!reader.readWord(0x1005, word)); // would reach one byte past the end
    QVERIFY(!reader.readWord(0x0FFF, word));
    // Adding 4 to this address wraps to 3 in 32 bits, so a check that compares the end of the word
    // with the end of the copy would accept it.
    QVERIFY(!reader.readWord(0xFFFFFFFF, word));
    // A copy shorter than one word: its size minus 4 would wrap to a huge number when unsigned, so
    // the reader has to refuse even the first address.
    const StackCopyReader empty(0x1000, bytes, 2);
    QVERIFY(!empty.readWord(0x1000, word));
}

void StackTest::walkWithoutContext()
{
    // A context that could not be read while the thread was stopped: the
    // walk reports the read's error and collects nothing.
    const Words stack = chainStack(64, {4}, {0x401010});
    const StackCopyReader reader(kOrigin, reinterpret_cast<const unsigned char *>(stack.constData()),
                                 size_t(stack.size()) * 4);
    KStoppedThread thread = KStoppedThread::at(wordAddress(4), reader);
    // The stack and frame pointer are valid, so a walk that ignored this flag would succeed and
    // add 0x401010. The error code is kept with the stopped thread and shows up in the text after
    // the name of the call.
    thread.contextRead = false;
    thread.contextError = 5;
    KCallStackSample sample;
    sample.rawFrames.push_back(0x1234); // appended to, never cleared
    QVERIFY(!walkFramePointers(thread, wordAddress(stack.size()), kOrigin, 50, sample));
    QCOMPARE(QString::fromStdString(sample.errorInfo), QStringLiteral("GetThreadContext:5"));
    QCOMPARE(sample.rawFrames, std::vector<uint64_t>{0x1234});
    QCOMPARE(int(sample.state), int(Empty));
}

// ---------------------------------------------------------------- CodeView

void StackTest::codeView_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<qulonglong>("imageOffset"); // image base relative to the range's start
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QByteArray>("pdbPath");

    // The GUID's 32 digits followed by the age, here 1. Most rows below keep this value, so a
    // difference in signature comes from the field the row changes.
    const QString sig1 = QStringLiteral("123456789ABCDEF011223344556677881");
    QTest::newRow("valid") << craftedImage() << 0ull << sig1 << QByteArray("D:\\build\\out\\app.pdb");
    QTest::newRow("empty path") << craftedImage("") << 0ull << sig1 << QByteArray();
    // The age is written without leading zeros, and an age of 0 leaves no digit at all, so the
    // signature is 32 characters long instead of 33.
    QTest::newRow("age 0") << craftedImage("x.pdb", 0) << 0ull << QStringLiteral("123456789ABCDEF01122334455667788")
                           << QByteArray("x.pdb");
    QTest::newRow("age 0x1A") << craftedImage("x.pdb", 0x1A) << 0ull
                              << QStringLiteral("123456789ABCDEF011223344556677881A") << QByteArray("x.pdb");

    QByteArray b = craftedImage();
    // The image is 0x400 bytes, so a header at 0x3F0 would have its debug directory field at
    // 0x498, past the end.
    put32(b, 0x3C, 0x3F0);
    QTest::newRow("headers past the end") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    // Added to the image base in 32 bits this offset wraps to 0x10 below the base. The sum has to
    // be checked in a way that sees it as out of range, not as an address shortly before the
    // image.
    put32(b, 0x3C, 0xFFFFFFF0);
    QTest::newRow("headers offset wrapping") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    // The entry starts inside the image but needs 28 bytes: 0x3F0 plus 0x1C is 0x40C, beyond
    // 0x400. Checking the start alone would let the later fields be read past the end.
    put32(b, 0x80 + 168, 0x3F0);
    QTest::newRow("debug entry crossing the end") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    put32(b, 0x80 + 168, 0xFFFFFFFF);
    QTest::newRow("debug entry address wrapping") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    put32(b, 0x200 + 12, 4);
    QTest::newRow("first entry not CodeView") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    b.replace(0x240, 4, "NB10");
    QTest::newRow("no RSDS") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();
    b = craftedImage();
    // The same for the record: its 24 fixed bytes from 0x3F0 would end at 0x408.
    put32(b, 0x200 + 20, 0x3F0);
    QTest::newRow("record header crossing the end") << b << 0ull << QStringLiteral("UNKNOW") << QByteArray();

    // The database path: never past the record's size, its terminator or
    // the module's end.
    b = craftedImage("abc.pdb");
    // The size field comes from the image and cannot be relied on. With 0xFFFFFFFF it sets no
    // useful bound, so the path ends at its zero byte.
    put32(b, 0x200 + 16, 0xFFFFFFFF);
    QTest::newRow("huge size stops at the terminator") << b << 0ull << sig1 << QByteArray("abc.pdb");
    b = craftedImage("", 1, 0x400);
    // Fills everything after the record header with letters, 0x400 minus 0x258, or 424 of them, so
    // no terminator is left. With the size field huge as well, the image's end is the one bound
    // remaining.
    b.replace(0x258, 0x400 - 0x258, QByteArray(0x400 - 0x258, 'p'));
    put32(b, 0x200 + 16, 0xFFFFFFFF);
    QTest::newRow("unterminated path stops at the module's end")
        << b << 0ull << sig1 << QByteArray(0x400 - 0x258, 'p');
    b = craftedImage("abcdef.pdb");
    // The size leaves three bytes after the 24-byte header, so the path is abc although the bytes
    // go on.
    put32(b, 0x200 + 16, 24 + 3);
    QTest::newRow("size cuts the path") << b << 0ull << sig1 << QByteArray("abc");
    b = craftedImage("abc.pdb");
    // Ten minus 24 would wrap to a huge path length if taken as unsigned. The GUID and age are
    // still read, and the path comes out empty.
    put32(b, 0x200 + 16, 10);
    QTest::newRow("size below the header") << b << 0ull << sig1 << QByteArray();
    // The image ends at 0x258, exactly where the 24-byte header from 0x240 ends. That is accepted,
    // and there is no room for even one path byte.
    QTest::newRow("record ending at the module's end")
        << craftedImage("", 1, 0x258) << 0ull << sig1 << QByteArray();

    // The module found by name lies elsewhere than the range.
    QTest::newRow("image outside the range") << craftedImage() << 0x10000ull << QStringLiteral("UNKNOW")
                                             << QByteArray();
    // The base lies inside the range but the header offset field does not: 0x3E0 plus 0x3C is
    // 0x41C, past 0x400.
    QTest::newRow("image base near the range's end") << craftedImage() << 0x3E0ull << QStringLiteral("UNKNOW")
                                                     << QByteArray();
}

void StackTest::codeView()
{
    QFETCH(QByteArray, image);
    QFETCH(qulonglong, imageOffset);
    QFETCH(QString, signature);
    QFETCH(QByteArray, pdbPath);

    // The view separates the bytes from the addresses they stand for: data points to the crafted
    // image, while begin and end are invented addresses. The parser has to translate through the
    // view; following an address directly would fault.
    ImageRangeView view;
    view.data = reinterpret_cast<const unsigned char *>(image.constData());
    view.begin = 0x7FFF0000;
    view.end = view.begin + uint64_t(image.size());
    // A marker that shows who wrote to the output. A failed parse must leave it alone, while a
    // successful one replaces it even when the record's path is empty.
    std::string path = "untouched";
    const std::string result = codeViewSignature(view, view.begin + imageOffset, path);
    QCOMPARE(QString::fromStdString(result), signature);
    QCOMPARE(QByteArray::fromStdString(path), signature == QLatin1String("UNKNOW") ? QByteArray("untouched") : pdbPath);
}

void StackTest::signatureText_data()
{
    QTest::addColumn<qulonglong>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("keepZeros");
    QTest::addColumn<QString>("text");

    // The two ways the text is used: module offsets keep a fixed width of 16 digits, and ages drop
    // their leading zeros. Dropping them from 0 leaves an empty string, and zeros between digits
    // stay, as in 1002.
    QTest::newRow("offset, 16 digits") << 0x123ABull << 16 << true << QStringLiteral("00000000000123AB");
    QTest::newRow("age 1") << 1ull << 8 << false << QStringLiteral("1");
    QTest::newRow("age 0") << 0ull << 8 << false << QString();
    QTest::newRow("age 0x1A") << 0x1Aull << 8 << false << QStringLiteral("1A");
    // The width counts digits from the low end, so two digits of 0xABCD are CD and the higher ones
    // are lost without a sign of it.
    QTest::newRow("width cuts high digits") << 0xABCDull << 2 << true << QStringLiteral("CD");
    QTest::newRow("zeros inside kept") << 0x1002ull << 8 << false << QStringLiteral("1002");
    QTest::newRow("full 64 bits") << 0xFEDCBA9876543210ull << 16 << true << QStringLiteral("FEDCBA9876543210");
}

void StackTest::signatureText()
{
    QFETCH(qulonglong, value);
    QFETCH(int, width);
    QFETCH(bool, keepZeros);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(hexDigits(value, width, keepZeros)), text);
    // The GUID's text is 32 characters followed by the age's.
    QCOMPARE(QString::fromStdString(pdbSignatureText(kGuid, quint32(value))),
             QStringLiteral("123456789ABCDEF01122334455667788") + QString::fromStdString(hexDigits(quint32(value), 8, false)));
}

// ---------------------------------------------------------------- attribution

void StackTest::systemPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("system");
    // The test of the prefix ignores letter case and accepts either kind of slash.
    QTest::newRow("upper case") << "C:\\WINDOWS\\System32\\ntdll.dll" << true;
    QTest::newRow("forward slashes") << "c:/windows/x.dll" << true;
    QTest::newRow("lower case") << "c:\\windows\\system32\\kernel32.dll" << true;
    QTest::newRow("other drive") << "D:\\Windows\\x.dll" << false;
    QTest::newRow("suite") << "C:\\suite\\office\\app.exe" << false;
    // The prefix has to end at a separator, or a directory whose name merely begins with Windows
    // would count as part of the system.
    QTest::newRow("prefix only") << "C:\\WindowsApps\\x.dll" << false;
    QTest::newRow("empty") << "" << false;
}

void StackTest::systemPath()
{
    QFETCH(QString, path);
    QFETCH(bool, system);
    QCOMPARE(isSystemModulePath(path.toStdString()), system);
}

void StackTest::resolve_data()
{
    QTest::addColumn<bool>("startEmpty"); // table empty until the first refresh
    QTest::addColumn<Addresses>("raw");
    QTest::addColumn<int>("initialState");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("refreshes");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<Offsets>("offsets");
    QTest::addColumn<QString>("chainId");

    // The table starts empty, so the first address misses and triggers the single refresh, after
    // which all three are found. 0x10000123 minus the base 0x10000000 gives offset 0x123. The
    // chain skips the innermost ntdll.dll and names app.exe, the first frame outside the Windows
    // directory.
    QTest::newRow("first resolution refreshes once")
        << true << Addresses{0x20000010, 0x10000123, 0x10001005} << int(Captured) << true << int(Resolved) << 1
        << QStringList{"ntdll.dll", "app.exe", "core.dll"} << Offsets{0x10, 0x123, 0x5}
        << QStringLiteral("app.exe[0x0000000000000123]");
    QTest::newRow("base gives offset 0, last is inside")
        << false << Addresses{0x10000000, 0x10000FFF, 0x10001000} << int(Captured) << true << int(Resolved) << 0
        << QStringList{"app.exe", "app.exe", "core.dll"} << Offsets{0, 0xFFF, 0}
        << QStringLiteral("app.exe[0x0000000000000000]");
    // 0x20001000 is one past the last byte of ntdll.dll. The miss costs the refresh, the second
    // lookup misses too, and the sample stays Captured. What was resolved before the miss, frame
    // and chain, stays in the sample.
    QTest::newRow("last plus one of the last module misses")
        << false << Addresses{0x10000010, 0x20001000} << int(Captured) << false << int(Captured) << 1
        << QStringList{"app.exe"} << Offsets{0x10} << QStringLiteral("app.exe[0x0000000000000010]");
    QTest::newRow("gap between modules: one refresh, then false")
        << false << Addresses{0x10000010, 0x15000000} << int(Captured) << false << int(Captured) << 1
        << QStringList{"app.exe"} << Offsets{0x10} << QStringLiteral("app.exe[0x0000000000000010]");
    QTest::newRow("below every module") << false << Addresses{0x1000} << int(Captured) << false << int(Captured) << 1
                                        << QStringList{} << Offsets{} << QString();
    // Nothing to resolve counts as a failure, not as an empty success, and it must not spend a
    // refresh although the table is empty.
    QTest::newRow("no addresses, no refresh") << true << Addresses{} << int(Captured) << false << int(Captured) << 0
                                              << QStringList{} << Offsets{} << QString();
    // Resolving is skipped by state: the address belongs to no module and would fail, yet the call
    // returns true and adds no frames. The same holds for a filtered sample, whose removed frames
    // would otherwise come back.
    QTest::newRow("already resolved") << true << Addresses{0x15000000} << int(Resolved) << true << int(Resolved) << 0
                                      << QStringList{} << Offsets{} << QString();
    QTest::newRow("already filtered") << true << Addresses{0x15000000} << int(Filtered) << true << int(Filtered) << 0
                                      << QStringList{} << Offsets{} << QString();
    // A stack that lies wholly in the system still resolves; it just has no frame to name, so
    // chain id and module stay empty.
    QTest::newRow("all in the Windows directory: no chain")
        << false << Addresses{0x20000010, 0x20000020} << int(Captured) << true << int(Resolved) << 0
        << QStringList{"ntdll.dll", "ntdll.dll"} << Offsets{0x10, 0x20} << QString();
    QTest::newRow("empty state is resolved too") << false << Addresses{0x10001004} << int(Empty) << true
                                                 << int(Resolved) << 0 << QStringList{"core.dll"} << Offsets{4}
                                                 << QStringLiteral("core.dll[0x0000000000000004]");
}

void StackTest::resolve()
{
    QFETCH(bool, startEmpty);
    QFETCH(Addresses, raw);
    QFETCH(int, initialState);
    QFETCH(bool, ok);
    QFETCH(int, state);
    QFETCH(int, refreshes);
    QFETCH(QStringList, names);
    QFETCH(Offsets, offsets);
    QFETCH(QString, chainId);

    KModuleTable table;
    int refreshCount = 0;
    table.setRefreshSource([&](std::vector<ModuleRecord> &rows) {
        ++refreshCount;
        rows = threeModules();
        return true;
    });
    if (!startEmpty)
        table.setRows(threeModules());

    KCallStackSample sample;
    sample.rawFrames.assign(raw.begin(), raw.end());
    sample.state = SampleState(initialState);
    // Passed by reference: the table may refresh only while this is true, and clears it when it
    // does. A caller that hands the same flag to several samples limits them to one refresh
    // together.
    bool mayRefresh = true;
    QCOMPARE(table.resolve(sample, mayRefresh), ok);
    QCOMPARE(int(sample.state), state);
    QCOMPARE(refreshCount, refreshes);
    QCOMPARE(mayRefresh, refreshes == 0);

    QStringList gotNames;
    Offsets gotOffsets;
    for (const StackFrame &f : sample.frames) {
        gotNames << QString::fromStdString(f.moduleName);
        gotOffsets << f.offset;
        // A module's base is inside its own row, so looking it up gives back the row the frame was
        // made from.
        const ModuleRecord *r = table.find(f.moduleBase);
        QVERIFY(r);
        // The row's end is inclusive and the frame's exclusive, so app.exe with last 0x10000FFF
        // gives frames ending at 0x10001000.
        QCOMPARE(f.moduleEnd, r->last + 1);
        QCOMPARE(QString::fromStdString(f.modulePath), QString::fromStdString(r->path));
        // The frame refers to its row's texts instead of copying them.
        QVERIFY(&f.modulePath.str() == &r->path.str());
        QVERIFY(&f.moduleName.str() == &r->name.str());
    }
    QCOMPARE(gotNames, names);
    QCOMPARE(gotOffsets, offsets);
    QCOMPARE(QString::fromStdString(sample.chainId), chainId);
    // The chain id is the module's name followed by the offset in brackets, so the part before the
    // bracket has to equal chainModule. For an empty id both are empty.
    QCOMPARE(QString::fromStdString(sample.chainModule), chainId.section(QLatin1Char('['), 0, 0));
}

void StackTest::collectImages()
{
    KModuleTable table;
    QStringList asked;
    // Records each request, which lets the test show that a module is asked about once per file
    // name and in frame order, with the frame's full path.
    table.setSignatureReader([&](const std::string &path, uint64_t, uint64_t, std::string &pdbPath) {
        asked << QString::fromStdString(path);
        // Returns without touching pdbPath, the way a failed read does, so the entry for core.dll
        // must end up with an empty database name and not with one left over from the image before
        // it.
        if (path.find("core") != std::string::npos)
            return std::string("UNKNOW");
        pdbPath = path.find("app") != std::string::npos ? "D:\\build\\out\\app.pdb" : "plain.pdb";
        return std::string("SIG");
    });
    KCallStackSample sample;
    StackFrame a = frameAt("app.exe", 1, "C:\\suite\\office\\app.exe");
    a.moduleBase = 0x10000000;
    a.moduleEnd = 0x10003000;
    StackFrame other = a;
    other.modulePath = "C:\\elsewhere\\app.exe"; // same file name: no second entry
    StackFrame core = frameAt("core.dll", 2, "C:\\suite\\office\\core.dll");
    StackFrame plain = frameAt("plain.dll", 3, "C:\\suite\\office\\plain.dll");
    sample.frames = {a, core, other, plain};
    table.collectImages(sample);

    QCOMPARE(asked, (QStringList{"C:\\suite\\office\\app.exe", "C:\\suite\\office\\core.dll",
                                 "C:\\suite\\office\\plain.dll"}));
    QCOMPARE(int(sample.images.size()), 3);
    const ImageInfo &app = sample.images.at("app.exe");
    // Only the file name of the database path is kept: D:\build\out\app.pdb becomes app.pdb, and
    // plain.pdb, which has no directory, stays as it is.
    QCOMPARE(QString::fromStdString(app.pdbName), QStringLiteral("app.pdb"));
    // The size is the end of the frame's range minus its base, 0x10003000 minus 0x10000000.
    QCOMPARE(app.imageSize, 0x3000u);
    QCOMPARE(QString::fromStdString(app.path), QStringLiteral("C:\\suite\\office\\app.exe"));
    QCOMPARE(QString::fromStdString(sample.images.at("core.dll").pdbSignature), QStringLiteral("UNKNOW"));
    QVERIFY(sample.images.at("core.dll").pdbName.empty());
    QCOMPARE(sample.images.at("core.dll").imageSize, 0x100000u);
    QCOMPARE(QString::fromStdString(sample.images.at("plain.dll").pdbName), QStringLiteral("plain.pdb"));

    // A module that is not loaded under the name of its path.
    std::string pdbPath;
    QCOMPARE(QString::fromStdString(readPdbSignature("C:\\nowhere\\x.ocx", 0x10000000, 0x10001000, pdbPath)),
             QStringLiteral("UNKNOW"));
    // A name with no extension, and in the next check one that is nothing but an extension, give
    // the same answer as a module that is not loaded, and none of the three calls writes a path.
    QCOMPARE(QString::fromStdString(readPdbSignature("noextension", 0x10000000, 0x10001000, pdbPath)),
             QStringLiteral("UNKNOW"));
    QCOMPARE(QString::fromStdString(readPdbSignature(".dll", 0x10000000, 0x10001000, pdbPath)),
             QStringLiteral("UNKNOW"));
    QVERIFY(pdbPath.empty());
}

// ---------------------------------------------------------------- filter and comparison

void StackTest::filter_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<int>("rawCount"); // -1: as many as frames
    QTest::addColumn<QString>("installDir");
    QTest::addColumn<QString>("homeDir");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("kept");

    const QStringList mixed{"C:\\windows\\system32\\ntdll.dll", "C:\\Suite\\Office\\app.exe",
                            "C:\\users\\u\\Home\\plug.dll", "C:\\other\\x.dll"};
    // Directories match regardless of letter case, and the kept paths retain their own spelling.
    // The frames keep their order, and those from the system and from C:\other go.
    QTest::newRow("install and home dirs kept, case ignored")
        << mixed << -1 << "c:\\suite\\office" << "C:\\USERS\\U\\HOME" << true << int(Filtered)
        << QStringList{"C:\\Suite\\Office\\app.exe", "C:\\users\\u\\Home\\plug.dll"};
    QTest::newRow("nothing of the suite") << QStringList{"C:\\other\\x.dll"} << -1 << "C:\\suite" << "C:\\home"
                                          << true << int(Filtered) << QStringList{};
    // Two failures that look alike but differ in state. Frames and addresses out of step make the
    // sample unusable, so it falls back to Empty; a missing directory in the next row leaves it
    // Resolved. In both the frames stay as they were.
    QTest::newRow("frames and addresses disagree") << mixed << 2 << "C:\\suite" << "C:\\home" << false << int(Empty)
                                                   << mixed;
    QTest::newRow("no home directory") << mixed << -1 << "C:\\suite" << "" << false << int(Resolved) << mixed;
}

void StackTest::filter()
{
    QFETCH(QStringList, paths);
    QFETCH(int, rawCount);
    QFETCH(QString, installDir);
    QFETCH(QString, homeDir);
    QFETCH(bool, ok);
    QFETCH(int, state);
    QFETCH(QStringList, kept);

    KCallStackSample sample;
    for (const QString &p : paths)
        sample.frames.push_back(frameAt("m.dll", 1, p.toStdString()));
    // The filter is sensitive to how many addresses there are, so any value will do for their
    // content.
    sample.rawFrames.assign(size_t(rawCount < 0 ? paths.size() : rawCount), 0x1234);
    sample.state = Resolved;
    KCallStackFilter filter;
    filter.setDirectories(installDir, homeDir);
    QCOMPARE(filter.apply(sample), ok);
    QCOMPARE(int(sample.state), state);
    QStringList got;
    for (const StackFrame &f : sample.frames)
        got << QString::fromStdString(f.modulePath);
    QCOMPARE(got, kept);
    if (ok)
        QVERIFY(filter.apply(sample)); // a filtered sample is left as it is
}

namespace {
// Frames in the sandbox root: two folders of each kind and one of neither.
const QStringList kDirectoryProbeFiles{"suiteA\\a.dll", "homeA\\h.dll", "suiteB\\b.dll", "homeB\\g.dll",
                                       "other\\x.dll"};

QString inRoot(const QString &root, const QString &name) { return root + QLatin1Char('\\') + name; }

// One directory read as the child sees it: "installroot" and the runtime's
// home directory ("-": the runtime knows none).
void setDirectorySources(const QString &root, const QString &installRoot, const QString &home)
{
    TestEnv::setRegistryValue(QStringLiteral("Software\\tarnwell\\Viveze\\6.0\\Common"), QStringLiteral("installroot"),
                              inRoot(root, installRoot));
    // The home directory reaches the runtime through this environment variable, where the text
    // <empty> stands for none. A real path is converted to the local 8-bit encoding.
    qputenv("LAGSCOUT_TARNWELL_HOME",
            home == QLatin1String("-") ? QByteArray("<empty>") : inRoot(root, home).toLocal8Bit());
}

QJsonObject filterOnce(const QString &root)
{
    KCallStackSample sample;
    for (const QString &name : kDirectoryProbeFiles)
        sample.frames.push_back(frameAt("m.dll", 1, inRoot(root, name).toStdString()));
    sample.rawFrames.assign(sample.frames.size(), 0x1234);
    sample.state = Resolved;
    // A new filter without setDirectories(), so apply() has to take the directories from the
    // process-wide read. The two calls of this helper therefore tell whether a second filter reads
    // again.
    KCallStackFilter filter;
    const bool ok = filter.apply(sample);
    QStringList kept;
    for (const StackFrame &f : sample.frames)
        kept << QString::fromStdString(f.modulePath);
    return {{"ok", ok}, {"state", int(sample.state)}, {"installDir", filter.installDir},
            {"homeDir", filter.homeDir}, {"kept", QJsonArray::fromStringList(kept)}};
}

// In a child process of its own (the read is once per process): filters
// with the first sources, changes them, filters again with a new filter,
// and leaves both results in <root>/filtered.json.
int filterWithChangingDirectories(const QStringList &args)
{
    // The arguments are the root, then install root and home for the first filter, then the same
    // pair for the second. Results go to a file because the process that checks them is the
    // parent.
    const QString root = args.value(0);
    setDirectorySources(root, args.value(1), args.value(2));
    const QJsonObject first = filterOnce(root);
    setDirectorySources(root, args.value(3), args.value(4));
    const QJsonObject second = filterOnce(root);
    QFile out(QDir(root).filePath(QStringLiteral("filtered.json")));
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    out.write(QJsonDocument(QJsonObject{{"first", first}, {"second", second}}).toJson(QJsonDocument::Compact));
    return 0;
}
} // namespace

// The filter's directories come from one read per process: a read that
// worked holds when the sources change, and a read that did not (no home
// directory) leaves every filter of the process without directories.
void StackTest::processWideDirectories_data()
{
    QTest::addColumn<QStringList>("sources"); // installroot and home, before and after
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("installDir");
    QTest::addColumn<QString>("homeDir");
    QTest::addColumn<QStringList>("kept");
    // The installroot value names the office6 directory, and the filter's directory is its parent:
    // suiteA\office6 gives suiteA, which is why suiteA\a.dll is kept. The second pair of sources
    // points to suiteB and homeB and must change nothing.
    QTest::newRow("valid read holds for the process")
        << QStringList{"suiteA\\office6", "homeA", "suiteB\\office6", "homeB"} << true << "suiteA" << "homeA"
        << QStringList{"suiteA\\a.dll", "homeA\\h.dll"};
    // The first install root is valid, but without a home directory the read as a whole fails and
    // neither directory is set. The second pass has good sources and still fails, with all five
    // frames kept.
    QTest::newRow("invalid read holds for the process")
        << QStringList{"suiteA\\office6", "-", "suiteB\\office6", "homeB"} << false << QString() << QString()
        << kDirectoryProbeFiles;
}

void StackTest::processWideDirectories()
{
    QFETCH(QStringList, sources);
    QFETCH(bool, ok);
    QFETCH(QString, installDir);
    QFETCH(QString, homeDir);
    QFETCH(QStringList, kept);
    TestEnv env;
    const QString root = env.path(QStringLiteral("dirs"));
    for (const char *dir : {"suiteA/office6", "suiteB/office6", "homeA", "homeB", "other"})
        QVERIFY(QDir().mkpath(QDir(root).filePath(QLatin1String(dir))));
    ChildProgram child;
    // The child is this same program; main() sees the option and runs the filtering instead of the
    // tests. This process may have made its one read already, so it could not show the effect
    // itself.
    QVERIFY(child.start(QCoreApplication::applicationFilePath(),
                        QStringList{QStringLiteral("--filter-directories"), root} + sources, QString()));
    QVERIFY(child.waitForFinished(30000));
    // The child wrote its install roots to the registry. They are removed before the results are
    // checked, so a failing check does not leave them for the next row or test.
    TestEnv::clearRegistry();
    QCOMPARE(child.exitCode(), 0u);
    QFile filtered(QDir(root).filePath(QStringLiteral("filtered.json")));
    QVERIFY(filtered.open(QIODevice::ReadOnly));
    const QJsonObject result = QJsonDocument::fromJson(filtered.readAll()).object();
    QStringList keptPaths;
    for (const QString &name : kept)
        keptPaths << inRoot(root, name);
    for (const char *pass : {"first", "second"}) {
        const QJsonObject filtered = result.value(pass).toObject();
        // A missing object would read as false and as empty strings, much of what the invalid row
        // expects, so its presence is checked first.
        QVERIFY2(!filtered.isEmpty(), pass);
        QCOMPARE(filtered.value("ok").toBool(), ok);
        QCOMPARE(filtered.value("state").toInt(), int(ok ? Filtered : Resolved));
        QCOMPARE(filtered.value("installDir").toString(), installDir.isEmpty() ? QString() : inRoot(root, installDir));
        QCOMPARE(filtered.value("homeDir").toString(), homeDir.isEmpty() ? QString() : inRoot(root, homeDir));
        QCOMPARE(filtered.value("kept").toVariant().toStringList(), keptPaths);
    }
}

void StackTest::sameStack_data()
{
    QTest::addColumn<Offsets>("previous");
    QTest::addColumn<Offsets>("current");
    QTest::addColumn<uint>("tolerance");
    QTest::addColumn<bool>("same");

    const qulonglong A = 0xA, B = 0xB, C = 0xC, D = 0xD, X = 0x1, Y = 0x2;
    QTest::newRow("equal, tolerance 0") << Offsets{A, B, C} << Offsets{A, B, C} << 0u << true;
    QTest::newRow("innermost differs, tolerance 0") << Offsets{A, B, C} << Offsets{X, A, B, C} << 0u << false;
    // The tolerance is the number of innermost frames that may be skipped on one side. Dropping X
    // from the current stack leaves A, B, C on both, so 1 is enough, while with 0 the first pair A
    // and X already differs.
    QTest::newRow("current deeper by one, tolerance 1") << Offsets{A, B, C} << Offsets{X, A, B, C} << 1u << true;
    QTest::newRow("current deeper by one, tolerance 4") << Offsets{A, B, C} << Offsets{X, A, B, C} << 4u << true;
    // The skip works on the previous stack too: without X and Y it is A, B. The next row allows
    // one skip, which leaves Y against A.
    QTest::newRow("previous deeper by two, tolerance 2") << Offsets{X, Y, A, B} << Offsets{A, B} << 2u << true;
    QTest::newRow("previous deeper by two, tolerance 1") << Offsets{X, Y, A, B} << Offsets{A, B} << 1u << false;
    // Frames are compared from the innermost outward until one side runs out. C has no partner and
    // does not count.
    QTest::newRow("shorter side ends the comparison") << Offsets{A, B, C} << Offsets{A, B} << 0u << true;
    // Skipping happens at the innermost end only; a difference between matching frames is not
    // bridged by any tolerance.
    QTest::newRow("middle differs") << Offsets{A, B, C} << Offsets{A, D, C} << 2u << false;
    // Dropping the current stack's X aligns all three frames. Dropping the previous stack's A
    // instead would match X and then fail on B against A, so one skip that works is enough.
    QTest::newRow("first try wins over the second")
        << Offsets{A, X, B} << Offsets{X, A, X, B} << 1u << true; // i = 1 matches; j = 1 would fail
    QTest::newRow("previous empty") << Offsets{} << Offsets{A} << 2u << false;
    QTest::newRow("current empty") << Offsets{A} << Offsets{} << 2u << false;
    // Skipping the only frame would leave nothing to compare, and an empty comparison must not
    // count as a match. For the same reason an empty stack in the two rows above equals nothing.
    QTest::newRow("tolerance beyond both lengths") << Offsets{A} << Offsets{B} << 4u << false;
}

void StackTest::sameStack()
{
    QFETCH(Offsets, previous);
    QFETCH(Offsets, current);
    QFETCH(uint, tolerance);
    QFETCH(bool, same);
    const KCallStackComparer comparer;
    KCallStackSample p = filteredSample(previous);
    KCallStackSample c = filteredSample(current);
    QCOMPARE(comparer.sameStack(p, c, tolerance), same);
    // Only filtered samples are compared.
    p.state = Resolved;
    QVERIFY(!comparer.sameStack(p, c, tolerance));
}

void StackTest::compareKeepsLastMatch()
{
    KCallStackSampler sampler;
    sampler.modules.setRows(threeModules());
    sampler.modules.setRefreshSource([](std::vector<ModuleRecord> &rows) { rows = threeModules(); return true; });
    sampler.modules.setSignatureReader([](const std::string &, uint64_t, uint64_t, std::string &pdb) {
        pdb = "x.pdb";
        return std::string("SIG");
    });
    sampler.filter.setDirectories(QStringLiteral("C:\\suite"), QStringLiteral("C:\\home"));

    auto captured = [](const Addresses &raw) {
        KCallStackSample s;
        s.rawFrames.assign(raw.begin(), raw.end());
        s.state = Captured;
        return s;
    };
    // Two of the suite's frames under a system frame: the same stack.
    KCallStackSample previous = captured({0x20000010, 0x10000100, 0x10001200});
    KCallStackSample current = captured({0x20000030, 0x10000100, 0x10001200});
    QVERIFY(sampler.compareAndRecord(previous, current, 2));
    // Both samples are changed in place, so the current one comes back filtered. The recorded copy
    // is taken between resolving and filtering, which is how it still has its system frame and the
    // Resolved state.
    QCOMPARE(int(current.state), int(Filtered));
    KCallStackSample match = sampler.lastMatch();
    QCOMPARE(int(match.state), int(Resolved));
    QCOMPARE(int(match.frames.size()), 3); // unfiltered
    QCOMPARE(int(match.images.size()), 3);
    QCOMPARE(QString::fromStdString(match.images.at("core.dll").pdbSignature), QStringLiteral("SIG"));

    // A resolved but different stack replaces the copy, without images.
    KCallStackSample next = captured({0x10000300});
    QVERIFY(!sampler.compareAndRecord(current, next, 2));
    match = sampler.lastMatch();
    QCOMPARE(int(match.frames.size()), 1);
    QVERIFY(match.images.empty());

    // A current sample that cannot be resolved leaves the copy alone.
    KCallStackSample lost = captured({0x15000000});
    QVERIFY(!sampler.compareAndRecord(next, lost, 2));
    QCOMPARE(int(sampler.lastMatch().frames.size()), 1);
    QCOMPARE(int(lost.state), int(Captured));
}

void StackTest::compareSharesOneRefresh()
{
    KCallStackSampler sampler;
    int refreshes = 0;
    // What the module list looks like after a load the table has not seen yet: late.dll fills part
    // of the gap, so 0x15000010 is found only after a refresh.
    std::vector<ModuleRecord> later = threeModules();
    later.push_back(row(0x15000000, 0x1000, "late.dll", "C:\\suite\\office\\late.dll"));
    sampler.modules.setRows(threeModules());
    sampler.modules.setRefreshSource([&](std::vector<ModuleRecord> &rows) {
        ++refreshes;
        rows = later;
        return true;
    });
    sampler.filter.setDirectories(QStringLiteral("C:\\suite"), QStringLiteral("C:\\home"));

    // The previous sample failed to resolve earlier and is still Captured;
    // its miss triggers the one refresh, which the current sample shares.
    KCallStackSample previous;
    previous.rawFrames = {0x15000010, 0x10000100};
    previous.state = Captured;
    KCallStackSample current;
    // The first two addresses resolve through the refresh made for the previous sample. 0x16000000
    // is in no module even then, and a second refresh would raise the count to 2.
    current.rawFrames = {0x15000010, 0x10000100, 0x16000000};
    current.state = Captured;
    QVERIFY(!sampler.compareAndRecord(previous, current, 0));
    QCOMPARE(refreshes, 1);
    // The call ended when the current sample failed to resolve, so the previous one was resolved
    // but not filtered, and it can be used again in the next comparison.
    QCOMPARE(int(previous.state), int(Resolved));
    QCOMPARE(int(current.state), int(Captured));

    // The next pass: a fresh flag, a new refresh for the new miss.
    KCallStackSample third;
    third.rawFrames = {0x15000010, 0x10000100};
    third.state = Captured;
    // After filtering, both samples have late.dll at 0x10 and app.exe at 0x100, a match without
    // any skip.
    QVERIFY(sampler.compareAndRecord(previous, third, 0));
    QCOMPARE(refreshes, 1); // both resolve without one
}

// ---------------------------------------------------------------- documents

void StackTest::stackWalkDocument_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("expected");

    // The members are the same for a failed capture; frames and images are written as null when
    // there are none, not as empty lists.
    QTest::newRow("failed capture")
        << 0 << QByteArray("{\"allFrame\":null,\"allImage\":null,\"chainid\":\"\",\"chainmodule\":\"\","
                           "\"errInfo\":\"TargetThreadNull:87\"}");
    // Offsets are bare decimal numbers, 0x1234 being 4660, and 0xFFFFFFFF must come out as
    // 4294967295 and not as -1. Image sizes are decimal too, but written as strings.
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

void StackTest::stackWalkDocument()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, expected);
    KCallStackSample s;
    if (kind == 0) {
        s.errorInfo = "TargetThreadNull:87";
    } else if (kind == 1) {
        StackFrame a = frameAt("zyn.exe", 0x1234);
        StackFrame b = frameAt("core.dll", 0xFFFFFFFF);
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
        s.chainModule = std::string("\t\n\r\b\f\x01\x1f/");
    } else {
        const std::string name = "d\xc3\xa9j\xc3\xa0.dll";
        const std::string path = "C:\\Users\\Jos\xc3\xa9\\" + name;
        s.frames = {frameAt(name, 0x10, path)};
        // The two bytes c4 e3 do not form valid UTF-8, so passing the path through a QString would
        // replace them. The writer has to copy bytes and escape only what JSON demands, here the
        // backslashes.
        s.images[name] = ImageInfo{name, "D:\\\xc4\xe3\\d.pdb", 4096, "UNKNOW", path};
        s.chainId = name + "[0x0000000000000010]";
        s.chainModule = name;
        s.state = Resolved;
    }
    QByteArray out;
    buildStackWalkInfo(s, out);
    QCOMPARE(out, expected);
}

void StackTest::documentKeepsNonAsciiText()
{
    // Paths under a user's home directory are often not ASCII: the document
    // carries their UTF-8 bytes as they are (two-, three- and four-byte
    // sequences), and a reader gets the same text back.
    const QString path = QStringLiteral("C:\\Users\\Jos\u00e9\\\u6587\\m\U0001F600.dll");
    KCallStackSample s;
    s.frames = {frameAt("m.dll", 1, path.toStdString())};
    s.images["m.dll"] = ImageInfo{"m.dll", "", 1, "UNKNOW", path.toStdString()};
    s.chainModule = path.toStdString();
    QByteArray out;
    buildStackWalkInfo(s, out);
    const QByteArray written = "\"C:\\\\Users\\\\Jos\xc3\xa9\\\\\xe6\x96\x87\\\\m\xf0\x9f\x98\x80.dll\"";
    QCOMPARE(out, "{\"allFrame\":[{\"ImageName\":\"m.dll\",\"offset\":1}],\"allImage\":{\"m.dll\":{\"CVData\":\"\","
                  "\"ImagePath\":" + written + ",\"ImageSize\":\"1\",\"PdbSig70\":\"UNKNOW\"}},\"chainid\":\"\","
                  "\"chainmodule\":" + written + ",\"errInfo\":\"\"}");
    const QJsonObject doc = QJsonDocument::fromJson(out).object();
    QCOMPARE(doc.value("chainmodule").toString(), path);
    QCOMPARE(doc.value("allImage").toObject().value("m.dll").toObject().value("ImagePath").toString(), path);
}

void StackTest::crashInfoTextBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("non-ASCII as UTF-8")
        << QStringLiteral("Jos\u00e9 \u6587 \U0001F600") << QByteArray("\"Jos\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80\"");
    // Byte 0x7f is written as it is: only the characters below 0x20 are escaped here, besides the
    // quotation mark and the backslash.
    QTest::newRow("control characters") << QStringLiteral("a\tb\nc\x01\x1f\x7f")
                                        << QByteArray("\"a\\tb\\nc\\u0001\\u001f\x7f\"");
    QTest::newRow("quotation mark and backslash")
        << QStringLiteral("C:\\\"x\u00e9\"") << QByteArray("\"C:\\\\\\\"x\xc3\xa9\\\"\"");
}

void StackTest::crashInfoTextBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    TestEnv env;
    QByteArray out;
    // The row's text is used as the application version, as the launch drive and as the name of an
    // extra member, so values and names go through the same escaping. The empty document id adds
    // no member, while the empty system drive is written as an empty string.
    buildCrashInfo(QStringLiteral("pictor"), QStringLiteral("{t}"), text, QString(), text, QString(), -1, out,
                   {{text, QStringLiteral("x")}});
    const QByteArray app = QCoreApplication::applicationName().toUtf8();
    // Members in byte order: every row's text begins below "appver", so as
    // a member's name it comes first.
    QByteArray expected = "{\"appver\":" + written + ",\"buildid\":\"12.1.0.20261222\",\"crashproj\":\"pictor\","
                          "\"crashtype\":\"7\",\"expprocess\":\"" + app + "\",\"launchdrive\":" + written
                          + ",\"restartapp\":\"-1\",\"systemdrive\":\"\",\"traceid\":\"{t}\"}";
    // Index 1 is directly behind the opening brace. The row starting with a and a tab sorts first
    // as well, since its second character is below the p of appver.
    expected.insert(1, written + ":\"x\",");
    QCOMPARE(out, expected);
}

void StackTest::crashInfoDocument_data()
{
    QTest::addColumn<QString>("crashProj");
    QTest::addColumn<QString>("counters"); // the registry value; null: absent
    QTest::addColumn<QString>("openDocId");
    QTest::addColumn<int>("restartApp");
    QTest::addColumn<QStringList>("extra"); // key, value pairs
    QTest::addColumn<QByteArray>("members"); // members besides the always-present ones
    QTest::addColumn<QByteArray>("literal"); // the whole document, when given

    // The parts map by position, which the row with 1 to 10 shows best: 1 doc_count, 2
    // dirty_doc_count, 3 proc_run_state, 4 doc_start_count, 5 added_doc_count, 6 saved_doc_count,
    // 7 is_doc_modified and 10 play_doc_count. Parts 8 and 9 appear in no member.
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
    QTest::newRow("zyncalc, ten parts")
        << "zyncalc" << "1|2|3|4|5|6|7|8|9|10" << "doc{1}" << 1 << QStringList{}
        << QByteArray("\"added_doc_count\":\"5\",\"dirty_doc_count\":\"2\",\"doc_count\":\"1\","
                      "\"doc_start_count\":\"4\",\"is_doc_modified\":\"7\",\"opendocid\":\"doc{1}\","
                      "\"play_doc_count\":\"10\",\"proc_run_state\":\"3\",\"saved_doc_count\":\"6\"")
        << QByteArray();
    // Six parts are one short of the seven the counters need, so none of them is written, not even
    // those that are there.
    QTest::newRow("zynshow, six parts") << "zynshow" << "1|2|3|4|5|6" << "" << 0 << QStringList{} << QByteArray()
                                        << QByteArray();
    // Six bars make seven empty parts. The count is what matters, so the members appear with empty
    // values.
    QTest::newRow("empty parts kept")
        << "zyn" << "||||||" << "" << 0 << QStringList{}
        << QByteArray("\"added_doc_count\":\"\",\"dirty_doc_count\":\"\",\"doc_count\":\"\",\"doc_start_count\":"
                      "\"\",\"is_doc_modified\":\"\",\"proc_run_state\":\"\",\"saved_doc_count\":\"\"")
        << QByteArray();
    QTest::newRow("pictor reads no counters") << "pictor" << "1|0|2|3|0|0|0" << "" << -1 << QStringList{}
                                              << QByteArray() << QByteArray();
    // The project name is compared with its letter case, so this one gets no counters although its
    // value is in the registry.
    QTest::newRow("Zyn is not zyn") << "Zyn" << "1|0|2|3|0|0|0" << "" << -1 << QStringList{} << QByteArray()
                                    << QByteArray();
    QTest::newRow("no value") << "zyn" << QString() << "" << -1 << QStringList{} << QByteArray() << QByteArray();
    // An extra field replaces a built-in member of the same name, so crashtype becomes 9. It is
    // left out of the members column because the test takes the expected value from the extra
    // fields themselves.
    QTest::newRow("extra fields, empty key dropped, later wins")
        << "pictor" << QString() << "" << -1 << QStringList{"etlinfo", "1", "", "x", "crashtype", "9"}
        << QByteArray("\"etlinfo\":\"1\"") << QByteArray();
}

void StackTest::crashInfoDocument()
{
    QFETCH(QString, crashProj);
    QFETCH(QString, counters);
    QFETCH(QString, openDocId);
    QFETCH(int, restartApp);
    QFETCH(QStringList, extra);
    QFETCH(QByteArray, members);
    QFETCH(QByteArray, literal);

    TestEnv env;
    // Starts from an empty registry so that counters of an earlier row cannot reach this one; the
    // rows run in one process and so share the value name, which is made from the process id.
    TestEnv::clearRegistry();
    const QString key = QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\%1\\ExceptExitOp").arg(crashProj);
    // A null QString means the value is not created, while an empty one would create it with empty
    // text.
    if (!counters.isNull())
        TestEnv::setRegistryValue(key, documentCounterValueName(quint32(QCoreApplication::applicationPid())),
                                  counters);
    QMap<QString, QString> extraFields;
    for (int i = 0; i + 1 < extra.size(); i += 2)
        extraFields.insert(extra[i], extra[i + 1]);

    QByteArray out;
    buildCrashInfo(crashProj, QStringLiteral("{t}"), QStringLiteral("1.09"), openDocId, QStringLiteral("SSD"),
                   QString(), restartApp, out, extraFields);
    TestEnv::clearRegistry();

    const QString crashType = extraFields.value(QStringLiteral("crashtype"), QStringLiteral("7"));
    const QByteArray app = QCoreApplication::applicationName().toUtf8();
    if (!literal.isEmpty())
        QCOMPARE(out, literal.replace("@APP@", app));

    // Parsed back: exact members and values; and the bytes in byte order.
    const QJsonObject doc = QJsonDocument::fromJson(out).object();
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
    const QJsonObject extraMembers = QJsonDocument::fromJson("{" + members + "}").object();
    for (auto it = extraMembers.begin(); it != extraMembers.end(); ++it)
        want.insert(it.key(), it.value());
    // Compares the parsed objects, so a missing, extra or wrong member fails whatever the order.
    // The part below then checks order and spacing on the raw bytes.
    QCOMPARE(doc, want);

    QByteArrayList keys;
    for (const QString &k : want.keys())
        keys << k.toUtf8();
    // The document's order is that of the UTF-8 bytes, so the names are converted first and sorted
    // as byte arrays.
    std::sort(keys.begin(), keys.end());
    QByteArray bytes = "{";
    for (const QByteArray &k : keys) {
        if (bytes.size() > 1)
            bytes += ',';
        // The names and values in this table hold nothing that JSON would escape, so they can be
        // put between quotation marks as they are.
        bytes += "\"" + k + "\":\"" + want.value(QString::fromUtf8(k)).toString().toUtf8() + "\"";
    }
    bytes += "}";
    QCOMPARE(out, bytes);
}

// ---------------------------------------------------------------- real captures

void StackTest::missingThreadGivesTargetThreadNull()
{
    KCallStackSampler sampler;
    KCallStackSample sample;
    // No thread has this id, so opening it fails and the capture ends before any suspension. 87 is
    // the system's code for an invalid parameter, which Windows reports for an unknown thread id.
    QVERIFY(!sampler.captureThreadStack(0xFFFFFFF0u, sample));
    QVERIFY2(sample.errorInfo.rfind("TargetThreadNull:", 0) == 0, sample.errorInfo.c_str());
    // The prefix TargetThreadNull: is 17 characters long; the rest has to be a plain decimal
    // number.
    const QString code = QString::fromStdString(sample.errorInfo).mid(17);
    bool number = false;
    QCOMPARE(code.toUInt(&number), 87u);
    QVERIFY(number);
    QCOMPARE(int(sample.state), int(Empty));
    QVERIFY(sample.rawFrames.empty());

    KModuleTable table;
    KCallStackSample other;
    QVERIFY(!table.captureStack(0xFFFFFFF0u, 50, other));
    QCOMPARE(other.errorInfo, sample.errorInfo);
}

namespace {
// Return addresses of the chain, found among the raw ones in order: the one
// inside stackTestMiddle (after its call), then inside stackTestOuter.
bool insideFunction(uint64_t address, void (*fn)(), uint64_t span = 0x80)
{
    // A return address is the instruction after a call, so it cannot equal the function's start,
    // and the comparison excludes it. The span is an assumed upper size of the function: too small
    // misses the call, too large would reach into a neighbour.
    const uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(fn));
    return address > start && address < start + span;
}
} // namespace

void StackTest::captureOfBlockedThread()
{
    chain::release = false;
    // Manual-reset and not signalled: once set it stays set, so the thread gets through however
    // late it arrives.
    chain::wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, chain::blockedThread, nullptr, 0, &threadId);
    QVERIFY(thread);
    QTest::qWait(200); // let it reach its wait

    KCallStackSampler sampler;
    KCallStackSample sample;
    const bool captured = sampler.captureThreadStack(threadId, sample);
    KCallStackSample second;
    // Taken while the thread is still blocked, so both captures see the same stack and must agree
    // address for address.
    const bool capturedAgain = sampler.modules.captureStack(threadId, 50, second); // the table's own entry
    // The thread is released and gone before the first check on the captures, since a failing
    // check returns from the test and would leave it blocked. The flag goes before the signal, and
    // the event is closed only after the thread that waits on it has ended.
    chain::release = true;
    SetEvent(chain::wake);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(chain::wake);

    QVERIFY2(captured, sample.errorInfo.c_str());
    QCOMPARE(int(sample.state), int(Captured));
    QVERIFY(sample.errorInfo.empty());
    QVERIFY(sample.rawFrames.size() <= 50);
    QVERIFY(capturedAgain);

    // Innermost first: the return into stackTestMiddle, then the one into
    // stackTestOuter, then the one into the thread's start routine.
    int middle = -1, outer = -1;
    // Looks for the first address in each function from the innermost outward. The wait itself
    // adds frames of the system and of stackTestInner below them, so the position of the pair is
    // not fixed, only that the two are neighbours.
    for (int i = 0; i < int(sample.rawFrames.size()); ++i) {
        if (middle < 0 && insideFunction(sample.rawFrames[size_t(i)], chain::stackTestMiddle))
            middle = i;
        if (outer < 0 && insideFunction(sample.rawFrames[size_t(i)], chain::stackTestOuter))
            outer = i;
    }
    QVERIFY2(middle >= 0 && outer == middle + 1, qPrintable(QStringLiteral("middle %1 outer %2 of %3")
                                                                  .arg(middle).arg(outer).arg(sample.rawFrames.size())));
    QVERIFY(insideFunction(sample.rawFrames[size_t(outer + 1)], reinterpret_cast<void (*)()>(&chain::blockedThread)));
    QCOMPARE(second.rawFrames, sample.rawFrames); // the thread did not move between the two

    // Attribution: the test program's module, offsets from its base.
    QVERIFY(sampler.modules.rows().empty());
    bool mayRefresh = true;
    QVERIFY(sampler.modules.resolve(sample, mayRefresh));
    QVERIFY(!mayRefresh);
    QCOMPARE(sample.frames.size(), sample.rawFrames.size());
    const uint64_t exeBase = uint64_t(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)));
    wchar_t exePath[MAX_PATH];
    GetModuleFileNameW(nullptr, exePath, MAX_PATH);
    const QString exeName = QFileInfo(QString::fromWCharArray(exePath)).fileName();
    const StackFrame &m = sample.frames[size_t(middle)];
    QCOMPARE(QString::fromStdString(m.moduleName).toLower(), exeName.toLower());
    QCOMPARE(m.moduleBase, exeBase);
    QCOMPARE(m.offset, sample.rawFrames[size_t(middle)] - exeBase);
    QCOMPARE(sample.frames[size_t(outer)].offset, sample.rawFrames[size_t(outer)] - exeBase);

    // The chain is the first frame outside the Windows directory.
    int firstOwn = -1;
    for (int i = 0; i < int(sample.frames.size()) && firstOwn < 0; ++i) {
        if (!isSystemModulePath(sample.frames[size_t(i)].modulePath))
            firstOwn = i;
    }
    // The return into stackTestMiddle belongs to this program, so the first frame outside the
    // Windows directory is that one or one further in.
    QVERIFY(firstOwn >= 0 && firstOwn <= middle);
    const StackFrame &own = sample.frames[size_t(firstOwn)];
    QCOMPARE(sample.chainModule, own.moduleName);
    // The offset is written as 16 upper-case hexadecimal digits with leading zeros. Only the
    // digits go through toUpper(), so the x of the prefix stays small.
    QCOMPARE(QString::fromStdString(sample.chainId),
             QString::fromStdString(own.moduleName) + QStringLiteral("[0x")
                 + QStringLiteral("%1").arg(own.offset, 16, 16, QLatin1Char('0')).toUpper() + QStringLiteral("]"));
}

void StackTest::captureOfDeepStack()
{
    chain::release = false;
    chain::wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD threadId = 0;
    // 2 << 20 is 2 MiB. The flag makes this the reserved size instead of the size committed at the
    // start, and it leaves room for the 320 KiB frame.
    HANDLE thread = CreateThread(nullptr, 2 << 20, chain::deepThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 &threadId);
    QVERIFY(thread);
    QTest::qWait(200);
    KCallStackSampler sampler;
    KCallStackSample sample;
    const bool captured = sampler.captureThreadStack(threadId, sample);
    chain::release = true;
    SetEvent(chain::wake);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(chain::wake);

    QVERIFY2(captured, sample.errorInfo.c_str());
    // The walk crossed the large frame: the return into the thread's start
    // routine lies above it.
    int middle = -1, large = -1, start = -1;
    for (int i = 0; i < int(sample.rawFrames.size()); ++i) {
        const uint64_t a = sample.rawFrames[size_t(i)];
        if (middle < 0 && insideFunction(a, chain::stackTestMiddle))
            middle = i;
        // This function has more code around its call than the others, so it gets twice the
        // default span.
        if (large < 0 && insideFunction(a, chain::stackTestLargeFrame, 0x100))
            large = i;
        if (start < 0 && insideFunction(a, reinterpret_cast<void (*)()>(&chain::deepThread)))
            start = i;
    }
    QVERIFY(middle >= 0);
    // The three returns must follow one another. A capture that copied only the part below the
    // large array would find the first and lose the other two.
    QCOMPARE(large, middle + 1);
    QCOMPARE(start, large + 1);
}

namespace {

// Global because the function passed to the reader takes no argument.
HMODULE unloadedByOtherCaller = nullptr;

// What another host thread does between the lookup and the reads: it frees
// the only reference it knows of, which would unmap an uncounted module.
void freeOtherCallersReference()
{
    FreeLibrary(unloadedByOtherCaller);
}

} // namespace

void StackTest::signatureReadOutlivesAnUnloadByAnotherCaller()
{
    // A module nothing else in this program loads, so the test's reference
    // is the only one besides the reader's.
    QVERIFY(!GetModuleHandleW(L"korbiel.dll"));
    HMODULE module = LoadLibraryW(L"korbiel.dll");
    QVERIFY(module);
    KModuleTable table;
    QVERIFY(table.refresh());
    // Any address inside the module finds its row; 0x10 past the base shows that the lookup is by
    // range and not by exact base.
    const ModuleRecord *r = table.find(uint64_t(reinterpret_cast<uintptr_t>(module)) + 0x10);
    QVERIFY(r);
    const std::string path = r->path;
    const uint64_t begin = r->base;
    const uint64_t end = r->last + 1;
    std::string pdbPath;
    // A normal read first, to have the right answer while the module is certainly loaded.
    const std::string expected = readPdbSignature(path, begin, end, pdbPath);
    QVERIFY(expected != "UNKNOW");

    unloadedByOtherCaller = module;
    // The function runs inside the read and drops the test's reference. The result is the same
    // only if the reader took a counted reference before that point; with a bare handle the bytes
    // would be unmapped as it reads them.
    QCOMPARE(QString::fromStdString(readPdbSignature(path, begin, end, pdbPath, freeOtherCallersReference)),
             QString::fromStdString(expected));
    // The reader's own reference went with the read: the module is gone now.
    QVERIFY(!GetModuleHandleW(L"korbiel.dll"));
}

void StackTest::signatureOfLoadedModule()
{
    // The trace recorder stand-in is built with a build id; the binary
    // tools' reading of it was saved beside the programs at build time.
    QFile dump(QCoreApplication::applicationDirPath() + QStringLiteral("/ktracecap.objdump.txt"));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(dump.readAll());
    QRegularExpression re(QStringLiteral("RSDS signature ([0-9a-f]{32}) age (\\d+)"));
    const QRegularExpressionMatch match = re.match(text);
    QVERIFY(match.hasMatch());
    // The tool prints the GUID in small letters and the age in decimal, the signature has capitals
    // and hexadecimal: an age of 26 would become 1A.
    const QString expected = match.captured(1).toUpper() + QString::number(match.captured(2).toUInt(), 16).toUpper();

    HMODULE module = LoadLibraryW(L"ktracecap.dll");
    QVERIFY(module);
    KModuleTable table;
    QVERIFY(table.refresh());
    const ModuleRecord *r = table.find(uint64_t(reinterpret_cast<uintptr_t>(module)) + 0x10);
    QVERIFY(r);
    QCOMPARE(QString::fromStdString(r->name).toLower(), QStringLiteral("ktracecap.dll"));
    // The rows have to be in ascending order without overlap, with last inclusive, so one row's
    // last address is strictly below the next row's base.
    for (size_t i = 1; i < table.rows().size(); ++i)
        QVERIFY(table.rows()[i - 1].last < table.rows()[i].base);

    std::string pdbPath = "untouched";
    QCOMPARE(QString::fromStdString(readPdbSignature(r->path, r->base, r->last + 1, pdbPath)), expected);
    QVERIFY(pdbPath.empty()); // GNU ld writes no database path
    // The same module with a range that does not hold it gives nothing.
    QCOMPARE(QString::fromStdString(readPdbSignature(r->path, r->base + 0x1000, r->last + 1, pdbPath)),
             QStringLiteral("UNKNOW"));

    // Through the images of a resolved sample, as the documents see it.
    KCallStackSample sample;
    sample.rawFrames = {r->base + 0x20};
    bool mayRefresh = true;
    QVERIFY(table.resolve(sample, mayRefresh));
    table.collectImages(sample);
    const ImageInfo &info = sample.images.at(r->name);
    QCOMPARE(QString::fromStdString(info.pdbSignature), expected);
    // The size reported for the image is the whole mapped range, exclusive end minus base.
    QCOMPARE(uint64_t(info.imageSize), r->last + 1 - r->base);
}

void StackTest::captureWhileHeapsLocked()
{
    // The thread holds every heap's lock while it is suspended and
    // captured. A capture that allocated, locked or called the loader in
    // its suspended part would wait for it for ever. Nothing in the loop
    // below may allocate either (no test macros until the heaps are free).
    chain::lockHeaps = false;
    chain::heapsLocked = false;
    chain::unlockHeaps = false;
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, chain::heapLockingThread, nullptr, 0, &threadId);
    QVERIFY(thread);
    Sleep(100); // a thread's environment block is known once it runs
    KThreadHandle suspendHandle(threadId, KThreadStackCapture::kSuspendResumeAccess);
    KThreadStackCapture capture;
    KCallStackSample sample;
    // Preparing may allocate and open handles, so it has to finish before the heaps are locked.
    // Everything the suspended part needs must exist by now.
    const bool prepared = capture.prepare(threadId, 50, sample);
    // The heaps are freed on every way out, or the test process would hang.
    struct Unlock {
        HANDLE thread;
        ~Unlock()
        {
            // If preparing failed, the thread is still waiting for this first flag and would
            // ignore the other one. With both set it locks the heaps, releases them at once and
            // ends.
            chain::lockHeaps = true;
            chain::unlockHeaps = true;
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
        }
    } unlock{thread};
    QVERIFY2(prepared, sample.errorInfo.c_str());
    chain::lockHeaps = true;
    // Waits until the thread has all its locks; only then does a suspension stop it in the state
    // the test is about.
    while (!chain::heapsLocked.load())
        Sleep(1);

    const int rounds = 1000;
    int held = 0;
    for (int i = 0; i < rounds; ++i) {
        ThreadSuspension suspension(suspendHandle.get());
        // Counts in a plain integer and leaves the check for later, as a failing macro would build
        // a message and so need a heap that is locked. One suspension spans one round.
        held += suspension.held() ? 1 : 0;
        capture.captureSuspended(suspension.held());
    }
    chain::unlockHeaps = true;
    // The thread has let go of the heaps when this returns, so the checks below may allocate
    // again. The guard's own wait on the ended thread then returns at once.
    WaitForSingleObject(thread, 10000);

    QCOMPARE(held, rounds);
    // Turning the raw result into the sample's list needs memory, so it is a step of its own after
    // the suspended part.
    QVERIFY2(capture.finish(sample), sample.errorInfo.c_str());
    QCOMPARE(int(sample.state), int(Captured));
    QVERIFY(!sample.rawFrames.empty());
}

void StackTest::stopTraceRecording_data()
{
    QTest::addColumn<QString>("recording");
    QTest::addColumn<QString>("stopResult");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("stops");
    // A failed stop hands on the recorder's own code, 5 in the second row. When nothing is being
    // recorded the answer is -6 and the recorder's stop function is not called at all.
    QTest::newRow("stopped and kept") << "1" << "0" << 0 << 1;
    QTest::newRow("stop fails") << "1" << "5" << 5 << 1;
    QTest::newRow("not recording") << "0" << "0" << -6 << 0;
}

void StackTest::stopTraceRecording()
{
    QFETCH(QString, recording);
    QFETCH(QString, stopResult);
    QFETCH(int, result);
    QFETCH(int, stops);
    TestEnv env;
    // The recorder takes its behaviour from these variables, so they are set before the monitor
    // exists and could load or ask it.
    env.set("KTRACECAP_RECORDING", recording);
    env.set("KTRACECAP_STOP", stopResult);
    ProcessPerformanceMonitor monitor;
    QCOMPARE(monitor.stopTraceRecording(QStringLiteral("{abc}")), result);
    JournalReader journal(env.journalDir());
    const QList<QJsonObject> calls = journal.records(QStringLiteral("ktracecap"), QStringLiteral("StopRecord"));
    QCOMPARE(calls.size(), stops);
    // Checked only when a call is expected, as the list is empty otherwise. The braces of the
    // trace id pass through unchanged.
    if (stops)
        QCOMPARE(calls[0].value("args").toObject().value("args").toString(),
                 QStringLiteral("--from=lagscout --traceid={abc}"));
}

int main(int argc, char **argv)
{
    // Both modes need it: the tests ask it for the program's path, name and directory, and the
    // child mode for its arguments.
    QCoreApplication app(argc, argv);
    // The child mode is handled before Qt Test sees the arguments, since it would reject an option
    // it does not know. mid(2) drops the program's name and the option, so the root directory
    // comes first.
    if (argc >= 2 && qstrcmp(argv[1], "--filter-directories") == 0)
        return filterWithChangingDirectories(app.arguments().mid(2));
    StackTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_stack.moc"
