// The thread binding behind the monitor-thread check: who holds it, which
// misses get a line, and the line itself as it reaches the suite's log.
#include "base/threadbinding.h"

#include <QtTest>

#include "support/journalreader.h"
#include "support/testenv.h"

#include <windows.h>

#include <functional>

namespace {

const int hangGuardMs = 30000;

// Runs fn on a thread of its own and waits for it.
void onAnotherThread(const std::function<void()> &fn)
{
    QScopedPointer<QThread> worker(QThread::create(fn));
    worker->start();
    QVERIFY(worker->wait(hangGuardMs));
}

} // namespace

class ThreadBindingTest : public QObject
{
    Q_OBJECT
private slots:
    void boundToConstructingThread();
    void bindMovesTheBinding();
    void linesAtFirstMissAndPowersOfTwo_data();
    void linesAtFirstMissAndPowersOfTwo();
    void missLinesReachTheLog_data();
    void missLinesReachTheLog();
    void codeAddressNamesItsModule();
};

void ThreadBindingTest::boundToConstructingThread()
{
    KThreadBinding binding;
    QVERIFY(binding.holdsCurrentThread());
    QCOMPARE(binding.boundThread(), quint32(GetCurrentThreadId()));
    bool heldElsewhere = true;
    onAnotherThread([&] { heldElsewhere = binding.holdsCurrentThread(); });
    QVERIFY(!heldElsewhere);
    QCOMPARE(binding.misses(), 0u);
}

void ThreadBindingTest::bindMovesTheBinding()
{
    KThreadBinding binding;
    quint32 worker = 0;
    bool heldThere = false;
    onAnotherThread([&] {
        binding.bindToCurrentThread();
        worker = GetCurrentThreadId();
        heldThere = binding.holdsCurrentThread();
    });
    QVERIFY(heldThere);
    QCOMPARE(binding.boundThread(), worker);
    QVERIFY(!binding.holdsCurrentThread());
}

void ThreadBindingTest::linesAtFirstMissAndPowersOfTwo_data()
{
    QTest::addColumn<quint32>("miss");
    QTest::addColumn<bool>("line");
    const QList<QPair<quint32, bool>> rows{{0, false},   {1, true},    {2, true},           {3, false},
                                           {4, true},    {5, false},   {7, false},          {8, true},
                                           {1023, false}, {1024, true}, {0x80000000u, true}, {0xffffffffu, false}};
    for (const auto &row : rows)
        QTest::newRow(qPrintable(QString::number(row.first))) << row.first << row.second;
}

void ThreadBindingTest::linesAtFirstMissAndPowersOfTwo()
{
    QFETCH(quint32, miss);
    QFETCH(bool, line);
    QCOMPARE(threadMissWorthALine(miss), line);
}

// Misses from a thread that does not hold the binding: one line at the
// first and at every power of two, each with its running count.
void ThreadBindingTest::missLinesReachTheLog_data()
{
    QTest::addColumn<int>("misses");
    QTest::addColumn<QList<int>>("counted");
    QTest::newRow("one") << 1 << QList<int>{1};
    QTest::newRow("three") << 3 << QList<int>{1, 2};
    QTest::newRow("nine") << 9 << QList<int>{1, 2, 4, 8};
    QTest::newRow("a hundred") << 100 << QList<int>{1, 2, 4, 8, 16, 32, 64};
}

void ThreadBindingTest::missLinesReachTheLog()
{
    QFETCH(int, misses);
    QFETCH(QList<int>, counted);
    TestEnv env;
    KThreadBinding binding;
    const quint32 bound = binding.boundThread();
    quint32 caller = 0;
    onAnotherThread([&] {
        caller = GetCurrentThreadId();
        for (int i = 0; i < misses; ++i)
            reportThreadMiss(binding, "the test's operation", reinterpret_cast<const void *>(&onAnotherThread));
    });
    QCOMPARE(binding.misses(), quint32(misses));

    JournalReader journal(env.journalDir());
    journal.expectThreadMisses();
    const QStringList lines = journal.threadMissLines();
    QCOMPARE(lines.size(), counted.size());
    const QString from = codeAddressText(reinterpret_cast<const void *>(&onAnotherThread));
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i], QStringLiteral("thread check: the test's operation called on thread %1, bound to thread %2, "
                                          "from %3 (miss %4)")
                               .arg(caller)
                               .arg(bound)
                               .arg(from)
                               .arg(counted[i]));
    const QList<QJsonObject> records = journal.records(QStringLiteral("qmxlite"), QStringLiteral("log"));
    QCOMPARE(records.size(), counted.size());
    QCOMPARE(records[0].value("args").toObject().value("level").toString(), QStringLiteral("Warning"));
}

void ThreadBindingTest::codeAddressNamesItsModule()
{
    const QString own = codeAddressText(reinterpret_cast<const void *>(&onAnotherThread));
    QVERIFY2(QRegularExpression(QStringLiteral("^test_threadbinding\\.exe\\+0x[0-9a-f]+$")).match(own).hasMatch(),
             qPrintable(own));
    const QString system = codeAddressText(reinterpret_cast<const void *>(&GetCurrentThreadId));
    QVERIFY2(system.startsWith(QLatin1String("kernel32.dll+0x"), Qt::CaseInsensitive), qPrintable(system));
    // Nothing is mapped at the first page.
    QCOMPARE(codeAddressText(reinterpret_cast<const void *>(quintptr(0x10))), QStringLiteral("0x10"));
}

QTEST_GUILESS_MAIN(ThreadBindingTest)
#include "tst_threadbinding.moc"
