// The frame walk over fake stacks: the chain of saved frame pointers read
// inside a copy of the stack only.
#include "stack/stackcapture.h"

#include <QtTest>

#include "stack/callstacksampler.h"
#include "stack/codeview.h"
#include "stack/moduletable.h"
#include "stack/stackcapture_win.h"
#include "stack/stackdocuments.h"
#include "stackfixtures.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// Feeds hand-built stacks to walkFramePointers and checks which return addresses it collects and
// whether it reports success. Each stack is an array of 32-bit words treated as if it began at
// kOrigin, and a StackCopyReader answers reads from it by address. A walk can end normally, at a
// bound or a broken chain, or fail because a word lies outside the copy; the rows keep these two
// outcomes apart. The remaining tests cover the reader's bounds and a thread whose context could
// not be read.
class FrameWalkTest : public QObject
{
    Q_OBJECT
private slots:
    void walk_data();
    void walk();
    void walkReadsOnlyInsideTheCopy();
    void walkWithoutContext();
};

void FrameWalkTest::walk_data()
{
    QTest::addColumn<Words>("stack");
    QTest::addColumn<quint32>("fp");
    QTest::addColumn<quint32>("base");  // 0: end of the fake stack
    QTest::addColumn<quint32>("limit"); // 0: kOrigin
    QTest::addColumn<int>("maxFrames");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<Addresses>("frames");

    const quint32 end = wordAddress(64);
    QTest::newRow("three-frame chain") << chainStack(64, {4, 10, 20}, {0x401010, 0x401020, 0x401030})
                                       << wordAddress(4) << 0u << 0u << 50 << true
                                       << Addresses{0x401010, 0x401020, 0x401030};
    QTest::newRow("fp zero") << chainStack(64, {4}, {0x401010}) << 0u << 0u << 0u << 50 << true << Addresses{};
    // The lower limit is exclusive: a frame pointer equal to it ends the walk before anything is
    // read, and this counts as success.
    QTest::newRow("fp at limit") << chainStack(64, {4}, {0x401010}) << wordAddress(4) << 0u << wordAddress(4) << 50
                                 << true << Addresses{};
    QTest::newRow("fp below limit") << chainStack(64, {4}, {0x401010}) << wordAddress(4) << 0u << wordAddress(5)
                                    << 50 << true << Addresses{};
    // A frame takes two words, the saved pointer and the return address above it. At base minus 4
    // the return address would lie at base itself, so the frame is refused; base minus 8, in the
    // next row, is the last position that fits.
    QTest::newRow("fp at base minus 4") << chainStack(64, {60}, {0x401010}) << end - 4 << end << 0u << 50 << true
                                        << Addresses{};
    QTest::newRow("fp just inside base minus 4")
        << chainStack(64, {62}, {0x401010}) << end - 8 << end << 0u << 50 << true << Addresses{0x401010};
    QTest::newRow("saved fp zero ends after its return")
        << chainStack(64, {4, 10}, {0x401010, 0x401020}, 0) << wordAddress(10) << 0u << 0u << 50 << true
        << Addresses{0x401020};
    QTest::newRow("saved fp equal ends before its return")
        << chainStack(64, {4}, {0x401010}, wordAddress(4)) << wordAddress(4) << 0u << 0u << 50 << true
        << Addresses{};
    // The frame at word 10 points back down to word 2, so its return 0x401020 is dropped. A saved
    // zero, by contrast, ends the chain only after the return is taken.
    QTest::newRow("saved fp below ends the walk")
        << chainStack(64, {4, 10}, {0x401010, 0x401020}, wordAddress(2)) << wordAddress(4) << 0u << 0u << 50
        << true << Addresses{0x401010};
    // With two steps allowed, the first yields 0x401010 and the second meets the zero return,
    // which is not recorded. The third frame is therefore out of reach.
    QTest::newRow("zero return consumes a step")
        << chainStack(64, {4, 10, 20}, {0x401010, 0, 0x401030}) << wordAddress(4) << 0u << 0u << 2 << true
        << Addresses{0x401010};
    // Word 200 is below the base at word 400 but beyond the 64 words copied. The bounds let the
    // pointer through, the read fails, and both returns found before stay in the sample.
    QTest::newRow("chain leaving the copy fails, keeps what it found")
        << chainStack(64, {4, 10}, {0x401010, 0x401020}, wordAddress(200)) << wordAddress(4) << wordAddress(400)
        << 0u << 50 << false << Addresses{0x401010, 0x401020};
    // Word 63 is the last one in the copy, so the saved pointer can be read but the return address
    // at word 64 cannot.
    QTest::newRow("return word outside the copy fails")
        << chainStack(64, {4, 63}, {0x401010, 0}) << wordAddress(4) << wordAddress(400) << 0u << 50 << false
        << Addresses{0x401010};
    // The base is unsigned, and 2 minus 4 would wrap to a huge bound that admits any frame
    // pointer. The row uses 2 because 0 selects the default base.
    QTest::newRow("base below four collects nothing")
        << chainStack(64, {4}, {0x401010}) << wordAddress(4) << 2u << 0u << 50 << true << Addresses{};

    // More than 50 climbing frames: exactly 50 steps.
    QVector<int> at;
    QVector<quint32> rets;
    Addresses first50;
    // Frames sit at words 2, 4 and so on up to 120, inside the 128-word stack, so the step count
    // and not the chain's end stops the walk. The last return kept is 0x500031.
    for (int k = 0; k < 60; ++k) {
        at << 2 + 2 * k;
        rets << 0x500000 + quint32(k);
        if (k < 50)
            first50 << 0x500000 + quint32(k);
    }
    QTest::newRow("sixty frames, fifty steps") << chainStack(128, at, rets) << wordAddress(2) << 0u << 0u << 50
                                               << true << first50;
}

void FrameWalkTest::walk()
{
    QFETCH(Words, stack);
    QFETCH(quint32, fp);
    QFETCH(quint32, base);
    QFETCH(quint32, limit);
    QFETCH(int, maxFrames);
    QFETCH(bool, ok);
    QFETCH(Addresses, frames);

    const StackCopyReader reader(kOrigin, reinterpret_cast<const unsigned char *>(stack.constData()),
                                 size_t(stack.size()) * 4);
    KCallStackSample sample;
    QCOMPARE(walkFramePointers(KStoppedThread::at(fp, reader), base ? base : wordAddress(stack.size()),
                               limit ? limit : kOrigin, maxFrames, sample),
             ok);
    QCOMPARE(Addresses(sample.rawFrames.begin(), sample.rawFrames.end()), frames);
    // Holds for the failing rows too: a read outside the copy is reported by the return value
    // alone. The walk also leaves the state to its caller.
    QVERIFY(sample.errorInfo.empty());
    QCOMPARE(int(sample.state), int(Empty));
}

void FrameWalkTest::walkReadsOnlyInsideTheCopy()
{
    const unsigned char bytes[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    const StackCopyReader reader(0x1000, bytes, sizeof(bytes));
    quint32 word = 0;
    // The word at 0x1004 ends exactly at 0x1008, the end of the copy, and is still allowed.
    QVERIFY(reader.readWord(0x1004, word));
    QCOMPARE(word, 2u);
    QVERIFY(!reader.readWord(0x1005, word)); // would reach one byte past the end
    QVERIFY(!reader.readWord(0x0FFF, word));
    // Adding 4 to this address wraps around to 3 in 32 bits, so a bounds check on the sum alone
    // would let it pass.
    QVERIFY(!reader.readWord(0xFFFFFFFF, word));
    // Two bytes cannot hold a word, so even the start address must be refused; size minus 4 would
    // wrap here.
    const StackCopyReader empty(0x1000, bytes, 2);
    QVERIFY(!empty.readWord(0x1000, word));
}

void FrameWalkTest::walkWithoutContext()
{
    // A context that could not be read while the thread was stopped: the
    // walk reports the read's error and collects nothing.
    const Words stack = chainStack(64, {4}, {0x401010});
    const StackCopyReader reader(kOrigin, reinterpret_cast<const unsigned char *>(stack.constData()),
                                 size_t(stack.size()) * 4);
    // The frame pointer leads to a valid frame with return 0x401010, so an empty-handed walk can
    // only be due to the failed context read.
    KStoppedThread thread = KStoppedThread::at(wordAddress(4), reader);
    thread.contextRead = false;
    thread.contextError = 5;
    KCallStackSample sample;
    sample.rawFrames.push_back(0x1234); // appended to, never cleared
    QVERIFY(!walkFramePointers(thread, wordAddress(stack.size()), kOrigin, 50, sample));
    QCOMPARE(QString::fromStdString(sample.errorInfo), QStringLiteral("GetThreadContext:5"));
    QCOMPARE(sample.rawFrames, std::vector<uint64_t>{0x1234});
    QCOMPARE(int(sample.state), int(Empty));
}

QTEST_GUILESS_MAIN(FrameWalkTest)
#include "tst_stack_walk.moc"
