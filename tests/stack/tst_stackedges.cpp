// Edges of the stack capture that meet the system: the debug identity of
// loaded modules, wherever they were loaded from and whichever linker wrote
// their database path, and a capture whose thread is ended by force while it
// holds another thread suspended.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QThread>

#include <atomic>
#include <thread>

#include <windows.h>

#include "stack/codeview.h"
#include "stack/moduletable.h"
#include "stack/stackcapture_win.h"
#include "monitor/processperformancemonitor.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

class StackEdgesTest : public QObject
{
    Q_OBJECT
private slots:
    void databaseName_data();
    void databaseName();
    void signatureInNonAsciiFolder_data();
    void signatureInNonAsciiFolder();
    void stackWalkHandOverAfterAStop_data();
    void stackWalkHandOverAfterAStop();
};

void StackEdgesTest::databaseName_data()
{
    QTest::addColumn<QByteArray>("pdbPath");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("backslashes") << QByteArray("D:\\build\\out\\app.pdb") << QByteArray("app.pdb");
    QTest::newRow("slashes, as lld writes them") << QByteArray("D:/build/out/app.pdb") << QByteArray("app.pdb");
    QTest::newRow("slashes, a relative path") << QByteArray("out/app.pdb") << QByteArray("app.pdb");
    QTest::newRow("both, slash last") << QByteArray("D:\\build/out/app.pdb") << QByteArray("app.pdb");
    QTest::newRow("both, backslash last") << QByteArray("D:/build\\app.pdb") << QByteArray("app.pdb");
    QTest::newRow("no separator") << QByteArray("app.pdb") << QByteArray("app.pdb");
    QTest::newRow("ends with a separator") << QByteArray("D:/build/") << QByteArray();
    QTest::newRow("NUL ends the path") << QByteArray("D:/a/app.pdb\0/b/c.pdb", 21) << QByteArray("app.pdb");
    QTest::newRow("legacy code-page bytes kept") << QByteArray("C:/\xD6\xD0/\xCE\xC4.pdb") << QByteArray("\xCE\xC4.pdb");
}

// The store's lookup is <database name>/<signature><age>/: the name must be
// the last path element, not the whole path.
void StackEdgesTest::databaseName()
{
    QFETCH(QByteArray, pdbPath);
    QFETCH(QByteArray, name);
    QCOMPARE(QByteArray::fromStdString(pdbFileName(pdbPath.toStdString())), name);
}

void StackEdgesTest::signatureInNonAsciiFolder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << QStringLiteral("plain");
    QTest::newRow("code page 1252 letters") << QStringLiteral("Z\u00e9 \u00dcn\u00ef");
    QTest::newRow("outside code page 1252") << QStringLiteral("\u6587\u4ef6 \u0416");
}

// The trace recorder stand-in (built with a build identity) copied into the
// folder and loaded from there gives the signature its original has.
void StackEdgesTest::signatureInNonAsciiFolder()
{
    QFETCH(QString, folder);
    TestEnv env;
    const QString original = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("ktracecap.dll"));
    HMODULE originalModule = LoadLibraryW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(original).utf16()));
    QVERIFY(originalModule);
    KModuleTable table;
    QVERIFY(table.refresh());
    const ModuleRecord *originalRow = table.find(uint64_t(reinterpret_cast<uintptr_t>(originalModule)) + 0x10);
    QVERIFY(originalRow);
    std::string pdbPath;
    const std::string expected = readPdbSignature(originalRow->path, originalRow->base, originalRow->last + 1, pdbPath);
    QVERIFY(expected != "UNKNOW");

    // Another file name, so the loader cannot take the copy for the module
    // already loaded.
    const QString dir = env.path(folder);
    QVERIFY(QDir().mkpath(dir));
    const QString copy = QDir(dir).filePath(QStringLiteral("ktracecopy.dll"));
    QVERIFY(QFile::copy(original, copy));
    HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(copy).utf16()));
    QVERIFY(module);
    QVERIFY(module != originalModule);
    QVERIFY(table.refresh());
    const ModuleRecord *row = table.find(uint64_t(reinterpret_cast<uintptr_t>(module)) + 0x10);
    QVERIFY(row);
    QVERIFY2(QString::fromStdString(row->path).contains(folder), row->path.c_str());
    const std::string signature = readPdbSignature(row->path, row->base, row->last + 1, pdbPath);
    FreeLibrary(module);
    FreeLibrary(originalModule);
    QCOMPARE(QString::fromStdString(signature), QString::fromStdString(expected));
}

void StackEdgesTest::stackWalkHandOverAfterAStop_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("highFrequency");
    QTest::newRow("running, stack-walk files") << false << false;
    QTest::newRow("stopped, stack-walk files") << true << false;
    QTest::newRow("running, high-frequency files") << false << true;
    QTest::newRow("stopped, high-frequency files") << true << true;
}

// The documents of a hang go to the APM library only while the monitor
// runs: after a stop nothing is handed over.
void StackEdgesTest::stackWalkHandOverAfterAStop()
{
    QFETCH(bool, stopped);
    QFETCH(bool, highFrequency);
    TestEnv env;
    std::atomic<bool> done{false};
    std::atomic<DWORD> uiId{0};
    std::thread ui([&] {
        uiId = GetCurrentThreadId();
        while (!done.load())
            Sleep(5);
    });
    QTRY_VERIFY(uiId.load() != 0);
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.uiThreadId = uiId.load();
    KMonitorTestPeer(monitor).setRun(run);
    monitor.arm();
    if (stopped)
        monitor.requestStop(false);
    QString appType = QStringLiteral("zyn");
    QString traceId = QStringLiteral("{00000000-0000-4000-8000-000000000001}");
    if (highFrequency)
        monitor.writeHighFreqStackWalkFiles(appType, traceId);
    else
        monitor.writeStackWalkFiles(appType, traceId);
    done = true;
    ui.join();
    const QList<QJsonObject> reports =
        JournalReader(env.journalDir()).records(QStringLiteral("vintrasdk"), QStringLiteral("apm_bufFileReport"));
    QCOMPARE(reports.size(), stopped ? 0 : 1);
}

QTEST_GUILESS_MAIN(StackEdgesTest)
#include "tst_stackedges.moc"
