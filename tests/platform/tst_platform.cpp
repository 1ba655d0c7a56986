// The stand-ins of the suite's runtime and data-collection libraries record
// what they receive, and tests read it back.
#include <QtTest>

#include "platform/lumo.h"
#include "platform/qmxlite.h"
#include "platform/scopedhandle.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include <windows.h>
#include <tlhelp32.h>

class PlatformTest : public QObject
{
    Q_OBJECT
private slots:
    void eventsReachTheJournal();
    void nullServiceWhenAsked();
    void directoriesFollowTheSandbox();
    void scopedHandleValidityPerKind();
    void scopedHandleClosesOnce();
    void scopedHandleKeepsTheLastError();
    void failedClosesCountedFirstOneTold();
};

namespace {

struct ToldClose
{
    void *handle;
    unsigned long error;
};
QList<ToldClose> toldCloses;

void recordCloseFailure(void *handle, unsigned long error) noexcept
{
    toldCloses.append({handle, error});
}

} // namespace

void PlatformTest::eventsReachTheJournal()
{
    TestEnv env;
    KDcInfoC *dc = KDcInfoC::instance();
    QVERIFY(dc);
    // QMap keeps its keys sorted, so although "b" is inserted first, the journalled order has to
    // begin with "a".
    QMap<QString, QString> fields{{QStringLiteral("b"), QStringLiteral("2")}, {QStringLiteral("a"), QStringLiteral("1")}};
    dc->postGeneralEvent(QStringLiteral("stability_test"), fields, 0, 0, KDcProbabilityAll);
    lumo::setPrivateUsage(1234);

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> events = journal.events(QStringLiteral("stability_test"));
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value("form").toString(), QStringLiteral("map"));
    QCOMPARE(events[0].value("fields").toObject().value("a").toString(), QStringLiteral("1"));
    QCOMPARE(events[0].value("order").toArray().first().toString(), QStringLiteral("a"));
    QCOMPARE(events[0].value("probability").toInt(), 1);
    const QList<QJsonObject> usage = journal.records(QStringLiteral("lumo"), QStringLiteral("setPrivateUsage"));
    QCOMPARE(usage.size(), 1);
    QCOMPARE(usage[0].value("args").toObject().value("bytes").toDouble(), 1234.0);
}

void PlatformTest::nullServiceWhenAsked()
{
    TestEnv env;
    env.set("DC_NULL", QStringLiteral("1"));
    // Both answers come from one process, so instance() has to follow the variable's current
    // state; a result cached from the first call would fail one of the two checks.
    QVERIFY(KDcInfoC::instance() == nullptr);
    env.unset("DC_NULL");
    QVERIFY(KDcInfoC::instance() != nullptr);
}

void PlatformTest::directoriesFollowTheSandbox()
{
    TestEnv env;
    QCOMPARE(lumo::dirs::officeHome(), env.path(QStringLiteral("office")));
    QCOMPARE(lumo::dirs::tarnwellHome(), env.path(QStringLiteral("home")));
    env.set("TARNWELL_HOME", QString());
    QVERIFY(lumo::dirs::tarnwellHome().isEmpty());
}

// Each kind's rule for "no handle": the calls behind a kernel handle give
// null on failure, those behind a file handle INVALID_HANDLE_VALUE.
void PlatformTest::scopedHandleValidityPerKind()
{
    QVERIFY(!KKernelHandle());
    QVERIFY(!KFileHandle());
    QVERIFY(!KFileHandle(INVALID_HANDLE_VALUE));
    // The invalid value is stored as null, so get() has a single "no handle" value for both kinds.
    QCOMPARE(KFileHandle(INVALID_HANDLE_VALUE).get(), static_cast<void *>(nullptr));
    const KFileHandle failedOpen(CreateFileW(L"C:\\no\\such\\file.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                             nullptr));
    QVERIFY(!failedOpen);
    const KKernelHandle failedThread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, 0xFFFFFFF0u));
    QVERIFY(!failedThread);
    // A snapshot is no file, but this call also reports failure as INVALID_HANDLE_VALUE, so it
    // needs the file kind.
    const KFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    QVERIFY(snapshot);
}

namespace {
// GetHandleInformation fails on a closed handle, which makes it a probe that leaves the handle
// unchanged. Handle values can be reused, so probe right after the close.
bool open(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}
} // namespace

void PlatformTest::scopedHandleClosesOnce()
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QVERIFY(event);
    {
        KKernelHandle first(event);
        KKernelHandle second(std::move(first));
        QVERIFY(!first);
        QCOMPARE(second.get(), event);
        KKernelHandle third;
        third = std::move(second);
        // Ownership has moved from first to second to third without a close; at the end of the
        // scope only third still has something to close.
        QVERIFY(open(event));
    }
    QVERIFY(!open(event));

    HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        KKernelHandle owner(kept);
        // release() gives up ownership without closing, so the handle outlives its owner and must
        // be closed by someone else, here later.
        QCOMPARE(owner.release(), kept);
    }
    QVERIFY(open(kept));
    KKernelHandle later(kept);
    later.reset();
    QVERIFY(!open(kept));
    QVERIFY(!later);
}

// A failed call's error is read after the handles of the step are let go: a
// close in between (successful or not) must not replace it.
void PlatformTest::scopedHandleKeepsTheLastError()
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QVERIFY(event);
    KKernelHandle closes(event);
    // A handle value that names nothing: its close fails (ERROR_INVALID_HANDLE).
    KKernelHandle failsToClose(reinterpret_cast<void *>(0x7ffffff0));
    SetLastError(ERROR_FILE_NOT_FOUND);
    closes.reset();
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    SetLastError(ERROR_ACCESS_DENIED);
    failsToClose.reset();
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    QVERIFY(!open(event));
}

// A failed close is counted every time; the sink hears of the first one it
// can, once in the process: before it is set nothing is told, and after its
// one report further failures are counted only. Handles that close do not
// count. Process-wide state: the steps run in this order in one test.
void PlatformTest::failedClosesCountedFirstOneTold()
{
    void *const bogus[] = {reinterpret_cast<void *>(0x7ffffff0), reinterpret_cast<void *>(0x7fffffe0),
                           reinterpret_cast<void *>(0x7fffffd0)};
    const unsigned long before = failedHandleCloses();
    KKernelHandle(bogus[0]).reset();
    QCOMPARE(failedHandleCloses(), before + 1);

    setCloseFailureSink(&recordCloseFailure);
    struct SinkReset {
        ~SinkReset() { setCloseFailureSink(nullptr); }
    } sinkReset;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QVERIFY(event);
    KKernelHandle(event).reset();
    KFileHandle(reinterpret_cast<void *>(-1)).reset(); // no handle of its kind: not closed at all
    QCOMPARE(failedHandleCloses(), before + 1);
    QVERIFY(toldCloses.isEmpty());

    SetLastError(ERROR_FILE_NOT_FOUND);
    KKernelHandle(bogus[1]).reset();
    KFileHandle(bogus[2]).reset();
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    QCOMPARE(failedHandleCloses(), before + 3);
    QCOMPARE(toldCloses.size(), 1);
    QCOMPARE(toldCloses[0].handle, bogus[1]);
    QCOMPARE(toldCloses[0].error, (unsigned long)ERROR_INVALID_HANDLE);
}

QTEST_GUILESS_MAIN(PlatformTest)
#include "tst_platform.moc"
