// Captures of a real thread of this process (blocked in a known chain, deep,
// or holding every heap's lock), the signature of a loaded module, and the
// trace recorder's stop.
#include "stack/stackcapture_win.h"

#include <QtTest>

#include "monitor/processperformancemonitor.h"
#include "stack/callstacksampler.h"
#include "stack/moduletable.h"
#include "stackfixtures.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// ---- the real thread the capture tests stop ----
namespace chain {
std::atomic<bool> release{false};
volatile int sink = 0;
HANDLE wake = nullptr;

extern "C" __declspec(noinline) void stackTestInner()
{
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
std::atomic<bool> heapsLocked{false};
std::atomic<bool> unlockHeaps{false};
DWORD WINAPI heapLockingThread(void *)
{
    while (!lockHeaps.load())
        Sleep(1);
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    DWORD held = 0;
    for (; held < count && held < 64; ++held)
        HeapLock(heaps[held]);
    heapsLocked = true;
    while (!unlockHeaps.load())
        Sleep(5);
    for (DWORD i = held; i > 0; --i)
        HeapUnlock(heaps[i - 1]);
    return 0;
}
} // namespace chain

class StackCaptureTest : public QObject
{
    Q_OBJECT
private slots:
    void missingThreadGivesTargetThreadNull();
    void captureOfBlockedThread();
    void captureOfDeepStack();
    void signatureOfLoadedModule();
    void signatureReadOutlivesAnUnloadByAnotherCaller();
    void captureWhileHeapsLocked();
    void stopTraceRecording_data();
    void stopTraceRecording();
};

void StackCaptureTest::missingThreadGivesTargetThreadNull()
{
    KCallStackSampler sampler;
    KCallStackSample sample;
    QVERIFY(!sampler.captureThreadStack(0xFFFFFFF0u, sample));
    QVERIFY2(sample.errorInfo.rfind("TargetThreadNull:", 0) == 0, sample.errorInfo.c_str());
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
    const uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(fn));
    return address > start && address < start + span;
}
} // namespace

void StackCaptureTest::captureOfBlockedThread()
{
    chain::release = false;
    chain::wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, chain::blockedThread, nullptr, 0, &threadId);
    QVERIFY(thread);
    QTest::qWait(200); // let it reach its wait

    KCallStackSampler sampler;
    KCallStackSample sample;
    const bool captured = sampler.captureThreadStack(threadId, sample);
    KCallStackSample second;
    const bool capturedAgain = sampler.modules.captureStack(threadId, 50, second); // the table's own entry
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
    QVERIFY(firstOwn >= 0 && firstOwn <= middle);
    const StackFrame &own = sample.frames[size_t(firstOwn)];
    QCOMPARE(sample.chainModule, own.moduleName);
    QCOMPARE(QString::fromStdString(sample.chainId),
             QString::fromStdString(own.moduleName) + QStringLiteral("[0x")
                 + QStringLiteral("%1").arg(own.offset, 16, 16, QLatin1Char('0')).toUpper() + QStringLiteral("]"));
}

void StackCaptureTest::captureOfDeepStack()
{
    chain::release = false;
    chain::wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD threadId = 0;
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
        if (large < 0 && insideFunction(a, chain::stackTestLargeFrame, 0x100))
            large = i;
        if (start < 0 && insideFunction(a, reinterpret_cast<void (*)()>(&chain::deepThread)))
            start = i;
    }
    QVERIFY(middle >= 0);
    QCOMPARE(large, middle + 1);
    QCOMPARE(start, large + 1);
}

namespace {

HMODULE unloadedByOtherCaller = nullptr;

// What another host thread does between the lookup and the reads: it frees
// the only reference it knows of, which would unmap an uncounted module.
void freeOtherCallersReference()
{
    FreeLibrary(unloadedByOtherCaller);
}

} // namespace

void StackCaptureTest::signatureReadOutlivesAnUnloadByAnotherCaller()
{
    // A module nothing else in this program loads, so the test's reference
    // is the only one besides the reader's.
    QVERIFY(!GetModuleHandleW(L"korbiel.dll"));
    HMODULE module = LoadLibraryW(L"korbiel.dll");
    QVERIFY(module);
    KModuleTable table;
    QVERIFY(table.refresh());
    const ModuleRecord *r = table.find(uint64_t(reinterpret_cast<uintptr_t>(module)) + 0x10);
    QVERIFY(r);
    const std::string path = r->path;
    const uint64_t begin = r->base;
    const uint64_t end = r->last + 1;
    std::string pdbPath;
    const std::string expected = readPdbSignature(path, begin, end, pdbPath);
    QVERIFY(expected != "UNKNOW");

    unloadedByOtherCaller = module;
    QCOMPARE(QString::fromStdString(readPdbSignature(path, begin, end, pdbPath, freeOtherCallersReference)),
             QString::fromStdString(expected));
    // The reader's own reference went with the read: the module is gone now.
    QVERIFY(!GetModuleHandleW(L"korbiel.dll"));
}

void StackCaptureTest::signatureOfLoadedModule()
{
    // The trace recorder stand-in is built with a build id; the binary
    // tools' reading of it was saved beside the programs at build time.
    QFile dump(QCoreApplication::applicationDirPath() + QStringLiteral("/ktracecap.objdump.txt"));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(dump.readAll());
    QRegularExpression re(QStringLiteral("RSDS signature ([0-9a-f]{32}) age (\\d+)"));
    const QRegularExpressionMatch match = re.match(text);
    QVERIFY(match.hasMatch());
    const QString expected = match.captured(1).toUpper() + QString::number(match.captured(2).toUInt(), 16).toUpper();

    HMODULE module = LoadLibraryW(L"ktracecap.dll");
    QVERIFY(module);
    KModuleTable table;
    QVERIFY(table.refresh());
    const ModuleRecord *r = table.find(uint64_t(reinterpret_cast<uintptr_t>(module)) + 0x10);
    QVERIFY(r);
    QCOMPARE(QString::fromStdString(r->name).toLower(), QStringLiteral("ktracecap.dll"));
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
    QCOMPARE(uint64_t(info.imageSize), r->last + 1 - r->base);
}

void StackCaptureTest::captureWhileHeapsLocked()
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
    const bool prepared = capture.prepare(threadId, 50, sample);
    // The heaps are freed on every way out, or the test process would hang.
    struct Unlock {
        HANDLE thread;
        ~Unlock()
        {
            chain::lockHeaps = true;
            chain::unlockHeaps = true;
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
        }
    } unlock{thread};
    QVERIFY2(prepared, sample.errorInfo.c_str());
    chain::lockHeaps = true;
    while (!chain::heapsLocked.load())
        Sleep(1);

    const int rounds = 1000;
    int held = 0;
    for (int i = 0; i < rounds; ++i) {
        ThreadSuspension suspension(suspendHandle.get());
        held += suspension.held() ? 1 : 0;
        capture.captureSuspended(suspension.held());
    }
    chain::unlockHeaps = true;
    WaitForSingleObject(thread, 10000);

    QCOMPARE(held, rounds);
    QVERIFY2(capture.finish(sample), sample.errorInfo.c_str());
    QCOMPARE(int(sample.state), int(Captured));
    QVERIFY(!sample.rawFrames.empty());
}

void StackCaptureTest::stopTraceRecording_data()
{
    QTest::addColumn<QString>("recording");
    QTest::addColumn<QString>("stopResult");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("stops");
    QTest::newRow("stopped and kept") << "1" << "0" << 0 << 1;
    QTest::newRow("stop fails") << "1" << "5" << 5 << 1;
    QTest::newRow("not recording") << "0" << "0" << -6 << 0;
}

void StackCaptureTest::stopTraceRecording()
{
    QFETCH(QString, recording);
    QFETCH(QString, stopResult);
    QFETCH(int, result);
    QFETCH(int, stops);
    TestEnv env;
    env.set("KTRACECAP_RECORDING", recording);
    env.set("KTRACECAP_STOP", stopResult);
    ProcessPerformanceMonitor monitor;
    QCOMPARE(monitor.stopTraceRecording(QStringLiteral("{abc}")), result);
    JournalReader journal(env.journalDir());
    const QList<QJsonObject> calls = journal.records(QStringLiteral("ktracecap"), QStringLiteral("StopRecord"));
    QCOMPARE(calls.size(), stops);
    if (stops)
        QCOMPARE(calls[0].value("args").toObject().value("args").toString(),
                 QStringLiteral("--from=lagscout --traceid={abc}"));
}

QTEST_GUILESS_MAIN(StackCaptureTest)
#include "tst_stack_capture.moc"
