// The stand-ins of the suite's runtime and data-collection libraries record
// what they receive, and tests read it back.
#include <QtTest>

#include "platform/lumo.h"
#include "platform/qmxlite.h"
#include "support/journalreader.h"
#include "support/testenv.h"

class PlatformTest : public QObject
{
    Q_OBJECT
private slots:
    void eventsReachTheJournal();
    void nullServiceWhenAsked();
    void directoriesFollowTheSandbox();
};

void PlatformTest::eventsReachTheJournal()
{
    TestEnv env;
    KDcInfoC *dc = KDcInfoC::instance();
    QVERIFY(dc);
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

QTEST_GUILESS_MAIN(PlatformTest)
#include "tst_platform.moc"
