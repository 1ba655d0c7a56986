// Application identification from the application name and the process
// command line, the selection of the application's own argument group, and
// the start-up status events of the suite's shell.
#include "environment/applicationtype.h"

#include <QtTest>

#include "monitor/processperformancemonitor.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

namespace {

// Root under which groupKey() places each group's subkey; the tests write their registry values
// below it before the code under test runs.
const QString pluginsKey = QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\plugins");

// Joins the root and the group with a single backslash, so groupKey("ktracecap") ends in
// "\plugins\ktracecap". The group is read as Latin-1.
QString groupKey(const char *group)
{
    return pluginsKey + QLatin1Char('\\') + QLatin1String(group);
}

// A registry value for a table cell: an invalid QVariant leaves it absent.
void putIfGiven(const QString &key, const QString &name, const QVariant &value)
{
    // Validity is tested, not truth: QVariant(0) is valid and is written as 0, while QVariant()
    // writes nothing. The status tables need both, since "disabled" and "no Enabled" are separate
    // cases.
    if (value.isValid())
        TestEnv::setRegistryValue(key, name, value);
}

// Checks the parts that both start-up status events share; the callers check the event's own
// fields afterwards. A failing QCOMPARE returns from this helper only, so the caller still runs
// its remaining checks although the test is already marked as failed.
void checkStatusEventForm(const QJsonObject &args)
{
    QCOMPARE(args.value("form").toString(), QStringLiteral("hash"));
    QCOMPARE(args.value("first").toInt(), 0);
    QCOMPARE(args.value("second").toInt(), 0);
    QCOMPARE(args.value("probability").toInt(), 1000);
    QCOMPARE(args.value("flag").toBool(), true);
}

} // namespace

// Each test slot with a _data partner runs once per table row, with init() and cleanup() around
// every row, so no row sees another's registry values or application name. Several slots carry the
// name of the free function they test and hide it inside the class, which is why those calls are
// written with a leading "::".
class IdentificationTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void typeLists();
    void typeListsTakeRuntimeName();
    void determineApplicationType_data();
    void determineApplicationType();
    void applicationTypeKeepsDeterminedValue();
    void applicationTypeFromName();
    void selectArguments_data();
    void selectArguments();
    void traceRecorderStatus_data();
    void traceRecorderStatus();
    void traceRecorderStatusReportedOnce();
    void addinStatus_data();
    void addinStatus();

private:
    // Application name the test program started with; read once before the first test and put back
    // after each one.
    QString m_originalName;
};

void IdentificationTest::initTestCase()
{
    m_originalName = QCoreApplication::applicationName();
}

// Clears the registry before a test as well as after it, so values left by an earlier run that was
// cut short cannot count as input.
void IdentificationTest::init()
{
    TestEnv::clearRegistry();
}

// Qt Test also calls this after a failed check has returned early from a test, so the tests can
// change the application name without restoring it themselves.
void IdentificationTest::cleanup()
{
    QCoreApplication::setApplicationName(m_originalName);
    TestEnv::clearRegistry();
}

void IdentificationTest::typeLists()
{
    TestEnv env;
    const QStringList core{"orbiel", "zyn", "zyncalc", "zynshow", "zynpdf", "pictor"};
    // The comparison covers order as well as content: typeListsTakeRuntimeName() relies on index 4
    // being the entry that can be replaced.
    QCOMPARE(coreTypes(), core);
    // The three added names are known but not core. They can be identified as an application, yet
    // a "common" argument group does not apply to them, as the zynoffice row of
    // selectArguments_data() shows.
    QCOMPARE(knownTypes(), (core + QStringList{"zynoffice", "cirro", "zyninfo"}));
}

// Setting COMPONENT_TYPE3 replaces the fifth core name, which is "zynpdf" in typeLists(). The new
// name must then work throughout: it is identified by name, and as a core type it takes the
// "common" group.
void IdentificationTest::typeListsTakeRuntimeName()
{
    TestEnv env;
    env.set("COMPONENT_TYPE3", QStringLiteral("reader9"));
    QCOMPARE(coreTypes().at(4), QStringLiteral("reader9"));
    QCOMPARE(::determineApplicationType(QStringLiteral("reader9"), QStringLiteral("r.exe")), QStringLiteral("reader9"));
    QCOMPARE(::selectArguments(QStringLiteral("r.exe common!-x"), QStringLiteral("reader9")), QStringLiteral("-x"));
}

// The rows fix an order of precedence: script, /orbiel and /ofd on the command line each outrank
// the application name. An empty type means the application was not recognised.
void IdentificationTest::determineApplicationType_data()
{
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("type");

    QTest::newRow("known name") << "zyncalc" << "zyncalc.exe" << "zyncalc";
    // Matching ignores case, but the result is the name as given, not the spelling in the list.
    // This matters later, because the "common" group compares the type exactly.
    QTest::newRow("name keeps its case") << "ZYN" << "zyn.exe" << "ZYN";
    QTest::newRow("type-3 component") << "zynpdf" << "zynpdf.exe" << "zynpdf";
    QTest::newRow("shell") << "zynoffice" << "zynoffice.exe" << "zynoffice";
    QTest::newRow("unknown name") << "notepad" << "notepad.exe" << "";
    QTest::newRow("nothing at all") << "" << "" << "";
    QTest::newRow("preview") << "zyncalc" << "zyncalc.exe /Preview" << "zyncalc-preview";
    QTest::newRow("preview any case") << "zynshow" << "zynshow.exe /pREVIEW x" << "zynshow-preview";
    QTest::newRow("no preview for unknown") << "notepad" << "notepad.exe /Preview" << "";
    // The script is found inside a longer path and in another case, so neither the directory nor
    // the spelling of the argument matters.
    QTest::newRow("script host") << "ruby" << "ruby.exe C:\\kb\\BLIPSTAT_ENTRY.rb" << "kblipper";
    QTest::newRow("glimpse") << "host" << "host.exe -m tarnwell.viveze.glimpse" << "glimpse";
    QTest::newRow("ofd program") << "host" << "C:\\suite\\zynofd.exe doc.ofd" << "ofd";
    QTest::newRow("ofd option beats name") << "zyn" << "zyn.exe /ofd" << "ofd";
    // Unlike orbiel two rows further on, ofd takes no "-preview" suffix even when /Preview is
    // given.
    QTest::newRow("ofd never preview") << "zyn" << "zyn.exe /ofd /Preview" << "ofd";
    QTest::newRow("orbiel option") << "host" << "host.exe /orbiel" << "orbiel";
    // /ofd stands last on the command line and still loses: the winner follows from the order in
    // which the code tests the options, not from their position in the text.
    QTest::newRow("last test wins") << "host" << "host.exe /orbiel /ofd" << "orbiel";
    QTest::newRow("orbiel preview") << "host" << "host.exe /orbiel /Preview" << "orbiel-preview";
    QTest::newRow("script beats name") << "zyn" << "zyn.exe blipstat_entry.rb" << "kblipper";
}

void IdentificationTest::determineApplicationType()
{
    QFETCH(QString, appName);
    QFETCH(QString, commandLine);
    QFETCH(QString, type);
    TestEnv env;
    QCOMPARE(::determineApplicationType(appName, commandLine), type);
}

void IdentificationTest::applicationTypeKeepsDeterminedValue()
{
    QCoreApplication::setApplicationName(QStringLiteral("zyn"));
    ProcessPerformanceMonitor monitor;
    KMonitorTestPeer peer(monitor);
    KMonitorRun run;
    run.appType = QStringLiteral("pictor");
    peer.setRun(run);
    QCOMPARE(monitor.applicationType(), QStringLiteral("pictor"));
    QCOMPARE(peer.run().appType, QStringLiteral("pictor"));
}

void IdentificationTest::applicationTypeFromName()
{
    TestEnv env;
    QCoreApplication::setApplicationName(QStringLiteral("zynshow"));
    ProcessPerformanceMonitor monitor;
    QCOMPARE(monitor.applicationType(), QStringLiteral("zynshow"));
    QCOMPARE(KMonitorTestPeer(monitor).run().appType, QStringLiteral("zynshow"));
    // Determined once: a later name change does not move it.
    QCoreApplication::setApplicationName(QStringLiteral("pictor"));
    QCOMPARE(monitor.applicationType(), QStringLiteral("zynshow"));
}

// An argument group has the form names!arguments, with several names joined by "+". Quotes keep a
// group with spaces together. An empty expected value means that no group applied or that the
// group had no arguments.
void IdentificationTest::selectArguments_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("appType");
    QTest::addColumn<QString>("arguments");

    // The quoted group splits at "!" into the names zyn and zyncalc and the arguments "-a -b". The
    // type matches zyncalc once its "-preview" suffix is left out.
    QTest::newRow("quoted group for preview") << "x.exe \"zyn+zyncalc!-a -b\"" << "zyncalc-preview" << "-a -b";
    QTest::newRow("preview suffix any case") << "x.exe zyn!-a" << "zyn-PREVIEW" << "-a";
    QTest::newRow("type any case") << "x.exe ZYN!-a" << "zyn" << "-a";
    QTest::newRow("common for core") << "x.exe common!-x" << "zynshow" << "-x";
    QTest::newRow("COMMON any case") << "x.exe COMMON!-x" << "pictor" << "-x";
    QTest::newRow("common not for known non-core") << "x.exe common!-x" << "zynoffice" << "";
    // A group's own name matches in any case, but "common" applies only if the type is spelled
    // exactly as in the core list, so "ZYN" gets nothing.
    QTest::newRow("common needs exact core name") << "x.exe common!-x" << "ZYN" << "";
    QTest::newRow("two separators ignored") << "x.exe zyn!a!b" << "zyn" << "";
    QTest::newRow("first group wins") << "x.exe zyn!-a zyn!-b" << "zyn" << "-a";
    // "common" is no mere fallback: groups are taken in command-line order, and an earlier common
    // group beats a later one that names the type.
    QTest::newRow("common first wins") << "x.exe common!-c zyn!-z" << "zyn" << "-c";
    QTest::newRow("other groups skipped") << "x.exe pictor!-p zyn!-z" << "zyn" << "-z";
    QTest::newRow("empty names dropped") << "x.exe +zyn+!-a" << "zyn" << "-a";
    // Splitting "!zyn!-a" gives an empty part, "zyn" and "-a". With the empty part dropped two
    // remain, so this is a valid group, while "zyn!a!b" keeps three parts and is ignored.
    QTest::newRow("empty parts dropped") << "x.exe !zyn!-a" << "zyn" << "-a";
    QTest::newRow("no arguments part") << "x.exe zyn!" << "zyn" << "";
    QTest::newRow("no group") << "x.exe -a -b" << "zyn" << "";
    QTest::newRow("no type") << "x.exe zyn!-a common!-b" << "" << "";
    QTest::newRow("empty command line") << "" << "zyn" << "";
}

void IdentificationTest::selectArguments()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, appType);
    QFETCH(QString, arguments);
    TestEnv env;
    QCOMPARE(::selectArguments(commandLine, appType), arguments);
}

// An invalid QVariant stands for a value missing from the registry. An event is expected only if
// the name is exactly "zynoffice", both values are present, Enabled is on and the telemetry
// service exists.
void IdentificationTest::traceRecorderStatus_data()
{
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QVariant>("status");
    QTest::addColumn<QVariant>("enabled");
    QTest::addColumn<bool>("serviceNull");
    QTest::addColumn<bool>("posted");

    QTest::newRow("reported") << "zynoffice" << QVariant(5) << QVariant(1) << false << true;
    // Presence of the status decides, not its value: 0 is reported like 5, whereas a missing
    // status posts nothing.
    QTest::newRow("zero status reported") << "zynoffice" << QVariant(0) << QVariant(1) << false << true;
    QTest::newRow("disabled") << "zynoffice" << QVariant(5) << QVariant(0) << false << false;
    QTest::newRow("no status") << "zynoffice" << QVariant() << QVariant(1) << false << false;
    QTest::newRow("no Enabled") << "zynoffice" << QVariant(5) << QVariant() << false << false;
    QTest::newRow("other application") << "zyn" << QVariant(5) << QVariant(1) << false << false;
    QTest::newRow("name is case-sensitive") << "ZynOffice" << QVariant(5) << QVariant(1) << false << false;
    QTest::newRow("no telemetry service") << "zynoffice" << QVariant(5) << QVariant(1) << true << false;
}

void IdentificationTest::traceRecorderStatus()
{
    QFETCH(QString, appName);
    QFETCH(QVariant, status);
    QFETCH(QVariant, enabled);
    QFETCH(bool, serviceNull);
    QFETCH(bool, posted);

    TestEnv env;
    // Has to be set before the event is posted. In this row the status must also stay in the
    // registry, since it was not reported.
    if (serviceNull)
        env.set("DC_NULL", QStringLiteral("1"));
    const QString key = groupKey("ktracecap");
    putIfGiven(key, QStringLiteral("status"), status);
    putIfGiven(key, QStringLiteral("Enabled"), enabled);
    QCoreApplication::setApplicationName(appName);

    postTraceRecorderStatusEvent();

    const QList<QJsonObject> events = JournalReader(env.journalDir()).events(QStringLiteral("stability_tracecap_status"));
    QCOMPARE(events.size(), posted ? 1 : 0);
    // The status is removed exactly when it was reported.
    QCOMPARE(TestEnv::registryValue(key, QStringLiteral("status")).isValid(), status.isValid() && !posted);
    // Reporting must leave Enabled alone. In the row without it, both sides are invalid variants
    // and compare equal.
    QCOMPARE(TestEnv::registryValue(key, QStringLiteral("Enabled")), enabled);
    // Rows without an event end here, because events[0] below needs an entry; for the others the
    // size check above has ensured exactly one.
    if (!posted)
        return;
    checkStatusEventForm(events[0]);
    const QJsonObject fields = events[0].value("fields").toObject();
    // Comparing the whole key list also makes an additional field fail the test.
    QCOMPARE(fields.keys(), QStringList{"status"});
    QCOMPARE(fields.value("status").toString(), QString::number(status.toInt()));
}

// The first call removes the status after reporting it, so the second finds none and the journal
// still holds a single event.
void IdentificationTest::traceRecorderStatusReportedOnce()
{
    TestEnv env;
    const QString key = groupKey("ktracecap");
    TestEnv::setRegistryValue(key, QStringLiteral("status"), 5);
    TestEnv::setRegistryValue(key, QStringLiteral("Enabled"), 1);
    QCoreApplication::setApplicationName(QStringLiteral("zynoffice"));

    postTraceRecorderStatusEvent();
    postTraceRecorderStatusEvent();
    QCOMPARE(JournalReader(env.journalDir()).events(QStringLiteral("stability_tracecap_status")).size(), 1);
}

// The add-in setting decides whether an event is posted, the fail flag only what it says: 1 gives
// "1", while 0, 2 and a missing flag all give "0".
void IdentificationTest::addinStatus_data()
{
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QVariant>("enableNixie");
    QTest::addColumn<QVariant>("failFlag");
    QTest::addColumn<bool>("serviceNull");
    QTest::addColumn<QString>("reported"); // the field's value, empty when nothing is posted

    QTest::newRow("failed") << "zynoffice" << QVariant(1) << QVariant(1) << false << "1";
    QTest::newRow("not failed") << "zynoffice" << QVariant(1) << QVariant(0) << false << "0";
    QTest::newRow("flag other than 1") << "zynoffice" << QVariant(1) << QVariant(2) << false << "0";
    QTest::newRow("flag absent") << "zynoffice" << QVariant(1) << QVariant() << false << "0";
    QTest::newRow("add-in off") << "zynoffice" << QVariant(0) << QVariant(1) << false << "";
    QTest::newRow("add-in setting absent") << "zynoffice" << QVariant() << QVariant(1) << false << "";
    QTest::newRow("other application") << "zyncalc" << QVariant(1) << QVariant(1) << false << "";
    QTest::newRow("no telemetry service") << "zynoffice" << QVariant(1) << QVariant(1) << true << "";
}

// An empty expected value means no event at all, which differs from the "0" of an add-in that is
// on and has not failed.
void IdentificationTest::addinStatus()
{
    QFETCH(QString, appName);
    QFETCH(QVariant, enableNixie);
    QFETCH(QVariant, failFlag);
    QFETCH(bool, serviceNull);
    QFETCH(QString, reported);

    TestEnv env;
    if (serviceNull)
        env.set("DC_NULL", QStringLiteral("1"));
    const QString key = groupKey("knixie");
    putIfGiven(key, QStringLiteral("enablenixie"), enableNixie);
    putIfGiven(key, QStringLiteral("enablefailflag"), failFlag);
    QCoreApplication::setApplicationName(appName);

    postAddinStatusEvent();

    const QList<QJsonObject> events = JournalReader(env.journalDir()).events(QStringLiteral("stability_knixieenablefail"));
    QCOMPARE(events.size(), reported.isEmpty() ? 0 : 1);
    if (reported.isEmpty())
        return;
    checkStatusEventForm(events[0]);
    const QJsonObject fields = events[0].value("fields").toObject();
    QCOMPARE(fields.keys(), QStringList{"enablefailflag"});
    QCOMPARE(fields.value("enablefailflag").toString(), reported);
}

// Creates a QCoreApplication without a GUI, enough for the application name the tests change. The
// .moc include below is needed because the Q_OBJECT class is defined in this source file rather
// than in a header.
QTEST_GUILESS_MAIN(IdentificationTest)
#include "tst_identification.moc"
