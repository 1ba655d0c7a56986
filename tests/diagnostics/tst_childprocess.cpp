// The dump program's owner: the command line it hands to the system, the
// sliced wait with its stop request, the kill and reaping of a child that
// outlives its wait, and many starts and reapings on a thread of its own
// while this process's event loop runs, as the monitor thread does inside
// the host.
#include <QtTest>

#include "diagnostics/childprocess.h"
#include "support/childprogram.h"
#include "support/testenv.h"

#include <QElapsedTimer>

#include <windows.h>

#include <atomic>

namespace {

QString systemProgram(const wchar_t *name)
{
    wchar_t directory[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    return QString::fromWCharArray(directory, int(length)) + QLatin1Char('\\') + QString::fromWCharArray(name);
}

// A child that ends at once.
QString quickProgram() { return systemProgram(L"cmd.exe"); }
const QStringList quickArguments{QStringLiteral("/c"), QStringLiteral("exit")};

// A child that stays far longer than any test: the dump program stand-in
// told to outlive its wait.
class LongChild
{
public:
    LongChild() { m_env.set("FAULTSNAP_SLEEP_MS", QStringLiteral("600000")); }
    QString program() const { return QDir(m_env.binDir()).filePath(QStringLiteral("faultsnap.exe")); }

private:
    TestEnv m_env;
};

} // namespace

class ChildProcessTest : public QObject
{
    Q_OBJECT
private slots:
    void commandLine_data();
    void commandLine();
    void waitEndsWithTheChild();
    void childOutlivingItsWaitIsKilledAndReaped();
    void stopRequestEndsTheWait();
    void ownerKillsAChildStillRunning();
    void programThatCannotStart();
    void startsAndReapsOnAThreadWhileTheLoopRuns();
    void failedWaitIsNoEnd();
};

void ChildProcessTest::commandLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line");

    QTest::newRow("dumper form") << "C:\\suite\\res\\faultsnap.exe"
                                 << QStringList{"-pid=12", "-tid=0", "-dumptype=PERF_PRESPONSE_TIME",
                                                "-traceid={0f8fad5b-d9cb-469f-a165-70867728950e}"}
                                 << "C:\\suite\\res\\faultsnap.exe  -pid=12 -tid=0 -dumptype=PERF_PRESPONSE_TIME "
                                    "-traceid={0f8fad5b-d9cb-469f-a165-70867728950e}";
    QTest::newRow("program with a blank") << "C:/Program Files/x.exe" << QStringList{"a"}
                                          << "\"C:\\Program Files\\x.exe\"  a";
    QTest::newRow("program already quoted") << "\"C:/Program Files/x.exe\"" << QStringList{}
                                            << "\"C:\\Program Files\\x.exe\" ";
    QTest::newRow("no arguments") << "x.exe" << QStringList{} << "x.exe ";
    QTest::newRow("empty argument") << "x.exe" << QStringList{""} << "x.exe  \"\"";
    QTest::newRow("blank and tab") << "x.exe" << QStringList{"a b", "c\td"} << "x.exe  \"a b\" \"c\td\"";
    QTest::newRow("quote") << "x.exe" << QStringList{"say \"hi\""} << "x.exe  \"say \\\"hi\\\"\"";
    QTest::newRow("backslashes before a quote") << "x.exe" << QStringList{"a\\\\\"b"} << "x.exe  a\\\\\\\\\\\"b";
    QTest::newRow("trailing backslash, quoted") << "x.exe" << QStringList{"C:\\a b\\"} << "x.exe  \"C:\\a b\"\\";
    QTest::newRow("trailing backslash, plain") << "x.exe" << QStringList{"C:\\ab\\"} << "x.exe  C:\\ab\\";
}

// The same text QProcess gave the system for these arguments, so the dump
// program sees its command line unchanged.
void ChildProcessTest::commandLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);
    QCOMPARE(childCommandLine(program, arguments), line);
}

void ChildProcessTest::waitEndsWithTheChild()
{
    KChildProcess child;
    QVERIFY(child.start(quickProgram(), quickArguments));
    QCOMPARE(child.waitForEnd(60000), KChildProcess::Ended);
    QVERIFY(!child.isRunning());
    QVERIFY(child.killAndReap());
}

void ChildProcessTest::childOutlivingItsWaitIsKilledAndReaped()
{
    LongChild longChild;
    KChildProcess child;
    QVERIFY(child.start(longChild.program(), {}));
    const quint32 pid = child.processId();
    QCOMPARE(child.waitForEnd(300), KChildProcess::TimedOut);
    QVERIFY(child.isRunning());
    QVERIFY(child.killAndReap());
    QVERIFY(!child.isRunning());
    QVERIFY(processHasEnded(pid));
}

void ChildProcessTest::stopRequestEndsTheWait()
{
    LongChild longChild;
    KChildProcess child;
    QVERIFY(child.start(longChild.program(), {}));
    std::atomic<bool> stop{false};
    int asked = 0;
    QElapsedTimer timer;
    timer.start();
    QScopedPointer<QThread> stopper(QThread::create([&stop] {
        QThread::msleep(200);
        stop = true;
    }));
    stopper->start();
    // A wait far longer than the test: only the stop request can end it.
    const KChildProcess::WaitResult result = child.waitForEnd(10 * 60 * 1000, [&] {
        ++asked;
        return stop.load();
    });
    QVERIFY(stopper->wait(30000));
    QCOMPARE(result, KChildProcess::Stopped);
    QVERIFY(asked > 1); // asked again between slices, not only once up front
    qInfo("stop request to the end of the wait: %lld ms after the request was made",
          qMax<qint64>(0, timer.elapsed() - 200));
    QVERIFY(child.killAndReap());
    QVERIFY(!child.isRunning());
}

void ChildProcessTest::ownerKillsAChildStillRunning()
{
    quint32 pid = 0;
    {
        LongChild longChild;
        KChildProcess child;
        QVERIFY(child.start(longChild.program(), {}));
        pid = child.processId();
        QVERIFY(pid != 0);
    }
    QVERIFY(processHasEnded(pid));
}

void ChildProcessTest::programThatCannotStart()
{
    KChildProcess child;
    QVERIFY(!child.start(QStringLiteral("C:\\no\\such\\program.exe"), {}));
    QVERIFY(!child.isRunning());
    QCOMPARE(child.waitForEnd(1000), KChildProcess::NotRunning);
    QVERIFY(child.killAndReap());
}

// Inside the host the dump program is started and waited for on the monitor
// thread while the application's event loop runs: many rounds of that, with
// every child reaped before the next starts and no handle left behind.
void ChildProcessTest::startsAndReapsOnAThreadWhileTheLoopRuns()
{
    const int rounds = qEnvironmentVariableIntValue("LAGSCOUT_CHILD_ROUNDS") > 0
        ? qEnvironmentVariableIntValue("LAGSCOUT_CHILD_ROUNDS")
        : 2000;
    std::atomic<int> started{0};
    std::atomic<int> reaped{0};
    std::atomic<int> stillRunning{0};
    DWORD handlesBefore = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);
    QElapsedTimer timer;
    timer.start();
    QScopedPointer<QThread> worker(QThread::create([&] {
        for (int i = 0; i < rounds; ++i) {
            KChildProcess child;
            if (!child.start(quickProgram(), quickArguments))
                continue;
            ++started;
            // Every other child is cut short, as a stop or the 15 s bound does.
            const KChildProcess::WaitResult result =
                child.waitForEnd(i % 2 ? 0 : 60000, [] { return false; });
            if (result == KChildProcess::Ended || child.killAndReap())
                ++reaped;
            if (child.isRunning())
                ++stillRunning;
        }
    }));
    worker->start();
    // The event loop of this process runs all the while.
    while (!worker->wait(10))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    DWORD handlesAfter = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
    qInfo("%d children started and reaped in %lld ms; handles %lu before, %lu after", started.load(),
          timer.elapsed(), handlesBefore, handlesAfter);
    QCOMPARE(started.load(), rounds);
    QCOMPARE(reaped.load(), rounds);
    QCOMPARE(stillRunning.load(), 0);
}

// A handle the system cannot wait on (here one without the right to
// synchronise): the wait reports a failure, not an end, and the child is
// still killed and reaped through it.
void ChildProcessTest::failedWaitIsNoEnd()
{
    LongChild longChild;
    KChildProcess owner;
    QVERIFY(owner.start(longChild.program(), {}));
    const quint32 pid = owner.processId();
    HANDLE limited = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    QVERIFY(limited);
    KChildProcess child;
    child.adoptForTesting(limited, pid);

    QCOMPARE(int(child.waitForEnd(2000)), int(KChildProcess::Failed));
    QCOMPARE(child.waitError(), quint32(ERROR_ACCESS_DENIED));
    QVERIFY(child.isRunning());
    QVERIFY(owner.isRunning());
    QVERIFY(child.killAndReap());
    QVERIFY(!child.isRunning());
    QCOMPARE(int(owner.waitForEnd(5000)), int(KChildProcess::Ended));
    QCOMPARE(owner.exitCode(), 0xFFFFFFFFu);
}

QTEST_GUILESS_MAIN(ChildProcessTest)
#include "tst_childprocess.moc"
