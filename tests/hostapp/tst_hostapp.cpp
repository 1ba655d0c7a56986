// The host application stand-in does what end-to-end tests script: a real
// window whose hang the system's hung-window test sees, the known chain,
// the host-side entries it offers the library.
#include <QtTest>

#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include <windows.h>

class HostAppTest : public QObject
{
    Q_OBJECT
private slots:
    void runsScriptAndJournals();
    void hangIsSeenByHungWindowTest();
};

void HostAppTest::runsScriptAndJournals()
{
    TestEnv env;
    HostProcess host(env, QStringLiteral("zynoffice.exe"));
    host.setScript({QStringLiteral("pump 100"), QStringLiteral("alloc 8"), QStringLiteral("exit 7")});
    QVERIFY(host.run(60000));
    QCOMPARE(host.exitCode(), 7u);
    JournalReader journal(env.journalDir());
    const QList<QJsonObject> started = journal.records(QStringLiteral("host"), QStringLiteral("started"));
    QCOMPARE(started.size(), 1);
    const QJsonObject args = started[0].value("args").toObject();
    QCOMPARE(args.value("app").toString(), QStringLiteral("zynoffice"));
    QVERIFY(args.value("libraryLoaded").toBool());
    QCOMPARE(journal.records(QStringLiteral("host"), QStringLiteral("allocated")).size(), 1);
}

// Wine turns IsHungAppWindow true about 5 s after the UI thread stops
// pumping; the monitor's probe depends on that, so the host must let it.
void HostAppTest::hangIsSeenByHungWindowTest()
{
    TestEnv env;
    HostProcess host(env);
    host.setScript({QStringLiteral("pump 300"), QStringLiteral("hang 9000"), QStringLiteral("pump 1500"), QStringLiteral("quit")});
    QVERIFY(host.start());
    JournalReader journal(env.journalDir());
    HWND window = nullptr;
    for (int i = 0; i < 100 && !window; ++i) {
        QTest::qWait(100);
        const QList<QJsonObject> started = journal.records(QStringLiteral("host"), QStringLiteral("started"));
        if (!started.isEmpty())
            window = reinterpret_cast<HWND>(started[0].value("args").toObject().value("window").toString().toUInt(nullptr, 16));
    }
    QVERIFY(window);
    bool sawHung = false;
    for (int i = 0; i < 90 && !sawHung; ++i) {
        QTest::qWait(100);
        sawHung = IsHungAppWindow(window);
    }
    QVERIFY(sawHung);
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitCode(), 0u);
    QCOMPARE(journal.records(QStringLiteral("host"), QStringLiteral("resumed")).size(), 1);
}

QTEST_GUILESS_MAIN(HostAppTest)
#include "tst_hostapp.moc"
