// Response-timeout events: the daily-quota rule over values and on the real
// registry, the trace identifier of a hang, the fields of a posted event,
// the processor usage since the response timeout, and one hang of the host
// application through its three stages.
#include "monitor/hangreport.h"

#include <QtTest>

#include "diagnostics/dailyquota.h"
#include "monitor/processmetrics_win.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"
#include "support/cpuaccounting.h"
#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUuid>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include <windows.h>

namespace {

const QString eventName = QStringLiteral("stability_procmonresponse");
const QString appType = QStringLiteral("zyn");

// Values for one application live in a subkey of the plug-in key named after its type. The default
// matches the run that prepare() builds, so presets written here are the ones its monitor reads,
// and its counts are read back from the same place.
QString appKey(const QString &type = appType) { return pluginKeyPath() + QLatin1Char('\\') + type; }

// The quota rule stores and compares only the day of the month, 1 to 31, so a stored 0 can match
// no real day. yesterday() goes through the full date because on the 1st it has to give the last
// day of the previous month, not 0.
int today() { return QDate::currentDate().day(); }
int yesterday() { return QDate::currentDate().addDays(-1).day(); }

// Adds to what the key already holds and leaves other values alone, so a later call overrides an
// earlier one only for the names both carry. Callers pass presets as text on purpose: a value
// still text afterwards was not rewritten by the monitor.
void writeAll(const QString &key, const QVariantMap &values)
{
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        TestEnv::setRegistryValue(key, it.key(), it.value());
}

// A monitor as a monitoring start leaves it, without the thread running.
void prepare(ProcessPerformanceMonitor &monitor, const QString &type = appType)
{
    // The metrics and the meter are opened on the test process itself, so the posted figures
    // describe this process. Each prepared monitor gets a meter of its own, and no earlier case's
    // starting point can leak into its usage figures. The settings are switched to the subkey of
    // the same type the run carries; with a different one the presets would not be seen.
    KMonitorRun run;
    run.appType = type;
    KMonitorSettings::instance().replaceAppGroup(type);
    run.processMetrics.reset(new KProcessMetrics(GetCurrentProcessId()));
    run.cpuMeter.reset(new KProcessCpuMeter(GetCurrentProcessId()));
    KMonitorTestPeer(monitor).setRun(run);
}

// Stage diagnostics belong to other parts of the system; the quota cases
// keep them out of the way.
const QVariantMap quietDiagnostics{{QStringLiteral("responseStackWalkEnable"), QStringLiteral("0")},
                                   {QStringLiteral("responseDumpEnable"), QStringLiteral("0")},
                                   {QStringLiteral("responseRecoverDumpEnable"), QStringLiteral("0")}};

// A hang's identifier as the probe mints it.
QString newTraceId() { return QUuid::createUuid().toString(); }

// Accepts the form QUuid::toString() gives: braces, lower-case hexadecimal digits and groups of
// 8-4-4-4-12. The anchors refuse anything before or after it. The pattern is static so that it is
// compiled once.
bool isTraceId(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
    return form.match(text).hasMatch();
}

// An event without fields gives an empty object, so a later lookup yields an empty string and the
// comparison fails with a readable message.
QJsonObject fieldsOf(const QJsonObject &event) { return event.value(QStringLiteral("fields")).toObject(); }

// Keeps every processor busy until stopped, so a usage window sees work.
class Spinners
{
public:
    // Starts one thread per processor, and at least one if the count cannot be determined. The
    // lambdas hold this, so the object must stay where it is while they run; its atomic and its
    // vector of unique_ptr already rule out copying.
    Spinners()
    {
        for (int i = 0; i < qMax(1, QThread::idealThreadCount()); ++i)
            m_threads.emplace_back(QThread::create([this] {
                // volatile makes every addition a real memory access, so the compiler cannot
                // reduce the loop body to nothing.
                volatile quint64 x = 0;
                while (!m_stop.load())
                    x = x + 1;
            }));
        for (auto &thread : m_threads)
            thread->start();
    }
    // The flag is set before the first wait, otherwise that wait would never return. The wait for
    // every thread comes before the vector goes away, because Qt aborts the program when a QThread
    // object is destroyed while its thread still runs.
    ~Spinners()
    {
        m_stop = true;
        for (auto &thread : m_threads)
            thread->wait();
    }

private:
    // Declared before the threads, so it is initialised before any of them can read it and is
    // destroyed only after they are gone.
    std::atomic<bool> m_stop{false};
    std::vector<std::unique_ptr<QThread>> m_threads;
};

} // namespace

// Qt Test runs the private slots in the order of declaration, takes a slot ending in _data as the
// source of rows for the slot it is named after, and calls init() before every row. All cases but
// the last drive a monitor or the quota functions directly in this process; the last one starts a
// separate host process and judges only the journal it leaves.
class EventsTest : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each row. Day counts and dates live in the registry, so without emptying it the
    // count of one row would become the starting point of the next. Limits that the process has
    // already read and kept are not reset by this.
    void init();

    void quotaDecisionOverValues_data();
    void quotaDecisionOverValues();
    void quotaOnTheRegistry_data();
    void quotaOnTheRegistry();
    void infoLimitsReadOncePerProcess();
    void keptLimitsAreEachFamilysOwn();
    void dumpFamilyCountsInItsOwnKeys();

    void traceIdentifierOfAHang_data();
    void traceIdentifierOfAHang();
    void emptyTraceIdentifierPostsNothing_data();
    void emptyTraceIdentifierPostsNothing();
    void fieldsOfAnEvent_data();
    void fieldsOfAnEvent();
    void usageSinceResponseTimeout();

    void hangThroughThreeStages();
};

void EventsTest::init()
{
    TestEnv::clearRegistry();
}

void EventsTest::quotaDecisionOverValues_data()
{
    QTest::addColumn<uint>("runCounter");
    QTest::addColumn<int>("runLimit");
    QTest::addColumn<int>("dayCount");
    QTest::addColumn<int>("storedDay");
    QTest::addColumn<int>("dayLimit");
    QTest::addColumn<bool>("admitted");
    // The day count the rule works with: the stored count if it was stored today, otherwise 0. It
    // is expected for refused rows too.
    QTest::addColumn<int>("effective");

    // today is the 22nd in every row
    QTest::newRow("fresh") << 0u << 6 << 0 << 0 << 6 << true << 0;
    // Run counter 2 is below 6. The stored day 22 is today, so the count 4 stands, and 4 is below
    // 6: admitted, with 4 handed back.
    QTest::newRow("counting today") << 2u << 6 << 4 << 22 << 6 << true << 4;
    // The counters hold the events already admitted, so a counter equal to its limit refuses: 6 is
    // not below 6. The day count plays no part here.
    QTest::newRow("run limit reached") << 6u << 6 << 0 << 22 << 6 << false << 0;
    QTest::newRow("day limit reached today") << 0u << 6 << 6 << 22 << 6 << false << 6;
    QTest::newRow("day count above its limit") << 0u << 6 << 9 << 22 << 6 << false << 9;
    // The stored day 21 is not 22, so the count 6 is dropped and 0 is compared with 6. The same
    // count dated 22 is refused two rows above.
    QTest::newRow("another day restarts the count") << 0u << 6 << 6 << 21 << 6 << true << 0;
    // A stored day of 0 matches no calendar day, so the 5 is ignored and 0 is compared with the
    // limit 2.
    QTest::newRow("never counted") << 0u << 2 << 5 << 0 << 2 << true << 0;
    QTest::newRow("run limit 0") << 0u << 0 << 0 << 0 << 6 << false << 0;
    QTest::newRow("day limit 0") << 0u << 6 << 0 << 0 << 0 << false << 0;
    // Guards the mixed comparison: converted to unsigned, -1 would become 4294967295 and admit
    // everything. A negative limit has to refuse just as 0 does.
    QTest::newRow("negative run limit") << 0u << -1 << 0 << 0 << 6 << false << 0;
    QTest::newRow("negative day limit") << 0u << 6 << 0 << 0 << -1 << false << 0;
    // The opposite trap: 0x80000000 read as a signed int is -2147483648, which would be below 6
    // and be admitted. The counter has to keep its unsigned value.
    QTest::newRow("run counter past 2^31") << 0x80000000u << 6 << 0 << 0 << 6 << false << 0;
}

void EventsTest::quotaDecisionOverValues()
{
    QFETCH(uint, runCounter);
    QFETCH(int, runLimit);
    QFETCH(int, dayCount);
    QFETCH(int, storedDay);
    QFETCH(int, dayLimit);
    QFETCH(bool, admitted);
    QFETCH(int, effective);
    // No row expects -100, so a decision that returns without writing the output fails the second
    // comparison.
    int effectiveOut = -100;
    QCOMPARE(quotaDecision(runCounter, runLimit, dayCount, storedDay, 22, dayLimit, &effectiveOut), admitted);
    QCOMPARE(effectiveOut, effective);
    // The output argument is optional, and the decision must be the same whether or not the caller
    // asks for the effective count.
    QCOMPARE(quotaDecision(runCounter, runLimit, dayCount, storedDay, 22, dayLimit), admitted);
}

void EventsTest::quotaOnTheRegistry_data()
{
    QTest::addColumn<int>("responseType");
    QTest::addColumn<QVariantMap>("preset");  // in the application subkey, as text
    QTest::addColumn<bool>("noService");
    QTest::addColumn<int>("sends");
    QTest::addColumn<int>("posted");
    QTest::addColumn<QVariantMap>("stored"); // afterwards; an invalid value means absent

    const QString t = QString::number(today()), y = QString::number(yesterday());
    // A default QVariant is invalid. In the stored column it stands for a value that must not
    // exist, so a row can assert that a refused event wrote nothing.
    const QVariant absent;
    const QString dayTimes = QStringLiteral("responseDayTimes"), infoDate = QStringLiteral("responseInfoDate");
    const QString lagTimes = QStringLiteral("responseLagDayTimes"), lagDate = QStringLiteral("responseLagDate");
    const QString gate = QStringLiteral("responseHighFreqDetPercent");

    // Values the system wrote are numbers; text left as text was not touched.
    QTest::newRow("info: day count at its limit today") << 2 << QVariantMap{{dayTimes, "6"}, {infoDate, t}} << false << 1 << 0
                                                        << QVariantMap{{dayTimes, "6"}, {infoDate, t}};
    // The 6 belongs to another day and is dropped, the event is admitted at 0, and the count and
    // date are written back as the numbers 1 and today.
    QTest::newRow("info: yesterday's count restarts at 1") << 2 << QVariantMap{{dayTimes, "6"}, {infoDate, y}} << false << 1
                                                           << 1 << QVariantMap{{dayTimes, 1}, {infoDate, today()}};
    QTest::newRow("info: seventh event of a run refused on a fresh day")
        << 2 << QVariantMap() << false << 7 << 6 << QVariantMap{{dayTimes, 6}, {infoDate, today()}};
    // The count goes from 4 to 5 to 6 and the third event is refused. The run has posted only two
    // events by then, so it is the day limit that stops it.
    QTest::newRow("info: counting on from today's count") << 2 << QVariantMap{{dayTimes, "4"}, {infoDate, t}} << false << 3
                                                          << 2 << QVariantMap{{dayTimes, 6}, {infoDate, today()}};
    // Type 0 moves the same two values as type 2: the count goes from 5 to 6 and the second event
    // is refused. Only type 3 has count and date values of its own, the ones named responseLag.
    QTest::newRow("info: recovery and detection stages count too")
        << 0 << QVariantMap{{dayTimes, "5"}, {infoDate, t}} << false << 2 << 1 << QVariantMap{{dayTimes, 6}, {infoDate, today()}};
    // An event the gate turns away is not counted either: neither the count nor the date appears.
    QTest::newRow("info: closed gate") << 2 << QVariantMap{{QStringLiteral("infopercent"), "0,1"}} << false << 1 << 0
                                       << QVariantMap{{dayTimes, absent}, {infoDate, absent}};
    QTest::newRow("info: no data-collection service") << 2 << QVariantMap() << true << 1 << 0
                                                      << QVariantMap{{dayTimes, absent}, {infoDate, absent}};
    // Text that does not parse is taken as 0 even though its date is today, so the event is
    // admitted and the bad text is replaced by the number 1.
    QTest::newRow("info: not a number counts as 0") << 2 << QVariantMap{{dayTimes, "many"}, {infoDate, t}} << false << 1 << 1
                                                    << QVariantMap{{dayTimes, 1}, {infoDate, today()}};

    // The lag rows need the gate preset to 1,1 to get as far as the quota.
    QTest::newRow("lag: two of three in a run") << 3 << QVariantMap{{gate, "1,1"}} << false << 3 << 2
                                                << QVariantMap{{lagTimes, 2}, {lagDate, today()}};
    QTest::newRow("lag: responseLagMaxTimes 0") << 3 << QVariantMap{{gate, "1,1"}, {QStringLiteral("responseLagMaxTimes"), "0"}}
                                                << false << 2 << 0 << QVariantMap{{lagTimes, absent}, {lagDate, absent}};
    QTest::newRow("lag: gate 0,1") << 3 << QVariantMap{{gate, "0,1"}} << false << 2 << 0
                                   << QVariantMap{{lagTimes, absent}, {lagDate, absent}};
    // The gate value must hold exactly two numbers. One number here, and three in the next row,
    // close it just as 0,1 does, although every number given is 1.
    QTest::newRow("lag: gate with one number") << 3 << QVariantMap{{gate, "1"}} << false << 1 << 0
                                               << QVariantMap{{lagTimes, absent}};
    QTest::newRow("lag: gate with three numbers") << 3 << QVariantMap{{gate, "1,1,1"}} << false << 1 << 0
                                                  << QVariantMap{{lagTimes, absent}};
    QTest::newRow("lag: day count at its limit today") << 3 << QVariantMap{{gate, "1,1"}, {lagTimes, "2"}, {lagDate, t}} << false
                                                       << 1 << 0 << QVariantMap{{lagTimes, "2"}, {lagDate, t}};
    // Starting from 3 today with both limits at 5, two events bring the count to 5 and the third
    // meets the day limit, while the run counter is only at 2.
    QTest::newRow("lag: limits raised in the registry")
        << 3
        << QVariantMap{{gate, "1,1"}, {lagTimes, "3"}, {lagDate, t}, {QStringLiteral("responseLagMaxTimes"), "5"},
                       {QStringLiteral("responseLagMaxDayTimes"), "5"}}
        << false << 3 << 2 << QVariantMap{{lagTimes, 5}, {lagDate, today()}};
    QTest::newRow("lag: no data-collection service") << 3 << QVariantMap{{gate, "1,1"}} << true << 1 << 0
                                                     << QVariantMap{{lagTimes, absent}, {lagDate, absent}};
}

void EventsTest::quotaOnTheRegistry()
{
    QFETCH(int, responseType);
    QFETCH(QVariantMap, preset);
    QFETCH(bool, noService);
    QFETCH(int, sends);
    QFETCH(int, posted);
    QFETCH(QVariantMap, stored);

    TestEnv env;
    // The presets follow the quiet diagnostics so that a row could override them, and both are
    // written before the monitor is prepared, so its first event already finds them.
    writeAll(appKey(), quietDiagnostics);
    writeAll(appKey(), preset);
    if (noService)
        env.set("DC_NULL", QStringLiteral("1"));
    {
        // The inner scope ends the monitor before the journal and the registry are examined. Every
        // event gets a new identifier, as if each were a hang of its own, so the quota alone
        // decides how many are posted.
        ProcessPerformanceMonitor monitor;
        prepare(monitor);
        for (int i = 0; i < sends; ++i)
            monitor.reportResponseEvent(7 + i, ResponseType(responseType), newTraceId());
        KMonitorSettings::instance().replaceAppGroup(appType); // flushes the writes
    }

    const QList<QJsonObject> events = JournalReader(env.journalDir()).events(eventName);
    QCOMPARE(events.size(), posted);
    for (int i = 0; i < events.size(); ++i) { // the run counter starts at 0 in every monitor
        QCOMPARE(fieldsOf(events[i]).value("times").toString(), QString::number(i + 1));
        QCOMPARE(fieldsOf(events[i]).value("resptype").toString(), QString::number(responseType));
    }
    // Only the names a row lists are checked. An absent value is compared by validity alone and
    // then skipped, since it has no type or content to compare.
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        const QVariant actual = TestEnv::registryValue(appKey(), it.key());
        QVERIFY2(actual.isValid() == it.value().isValid(), qPrintable(it.key()));
        if (!it.value().isValid())
            continue;
        // The type is checked before the value because QVariant's comparison may convert between
        // text and numbers. That would let an untouched "6" pass for a written 6, which is the
        // difference these rows look for.
        QVERIFY2(actual.userType() == it.value().userType(),
                 qPrintable(QStringLiteral("%1 is %2").arg(it.key(), QString::fromLatin1(actual.typeName()))));
        QCOMPARE(actual, it.value());
    }
    // Nothing lands in the plug-in key itself.
    QVERIFY(!TestEnv::registryValue(pluginKeyPath(), QStringLiteral("responseDayTimes")).isValid());
    QVERIFY(!TestEnv::registryValue(pluginKeyPath(), QStringLiteral("responseLagDayTimes")).isValid());
}

// The information limits are read the first time they are needed and kept
// for the process; setting them to 0 later refuses nothing until a restart.
void EventsTest::infoLimitsReadOncePerProcess()
{
    TestEnv env;
    writeAll(appKey(), quietDiagnostics);
    {
        // This first event makes sure the limits have been read before they are changed, also when
        // the case is run alone and no earlier case has read them.
        ProcessPerformanceMonitor monitor;
        prepare(monitor);
        monitor.reportResponseEvent(6, ResponseTimeout, newTraceId());
    }
    const QVariantMap zeroLimits{{QStringLiteral("responseMaxTimes"), QStringLiteral("0")},
                                 {QStringLiteral("responseMaxDayTimes"), QStringLiteral("0")}};
    // The zeros go into both keys, so whichever of the two is consulted, a second read would find
    // 0 and refuse the next event.
    writeAll(pluginKeyPath(), zeroLimits);
    writeAll(appKey(), zeroLimits);
    {
        ProcessPerformanceMonitor monitor;
        prepare(monitor);
        monitor.reportResponseEvent(6, ResponseTimeout, newTraceId());
    }
    const QList<QJsonObject> events = JournalReader(env.journalDir()).events(eventName);
    QCOMPARE(events.size(), 2);
    // The run counter belongs to the monitor, so the second monitor's event is again number 1. The
    // day count lives in the registry and carries on from the first monitor to 2.
    QCOMPARE(fieldsOf(events[1]).value("times").toString(), QStringLiteral("1"));
    KMonitorSettings::instance().replaceAppGroup(appType);
    QCOMPARE(TestEnv::registryValue(appKey(), QStringLiteral("responseDayTimes")), QVariant(2));
}

// Two families that keep their limits for the process: the first one asked
// must not fix the other's (a limit kept once for whichever family came
// first would admit the second family's events under the first's limit).
void EventsTest::keptLimitsAreEachFamilysOwn()
{
    TestEnv env;
    writeAll(appKey(), {{QStringLiteral("keptOpenMaxTimes"), QStringLiteral("5")},
                        {QStringLiteral("keptOpenMaxDayTimes"), QStringLiteral("5")},
                        {QStringLiteral("keptShutMaxTimes"), QStringLiteral("0")},
                        {QStringLiteral("keptShutMaxDayTimes"), QStringLiteral("0")}});
    ProcessPerformanceMonitor monitor;
    prepare(monitor);
    // The default of 9 differs from both registry values. If a default were used by mistake, the
    // open family would still admit at 5 and the shut family at 0, and the checks below would
    // fail. The names occur in no other case, so nothing can have been kept for them earlier.
    const KOncePerProcessSetting openRun(QStringLiteral("keptOpenMaxTimes"), 9);
    const KOncePerProcessSetting openDay(QStringLiteral("keptOpenMaxDayTimes"), 9);
    const KOncePerProcessSetting shutRun(QStringLiteral("keptShutMaxTimes"), 9);
    const KOncePerProcessSetting shutDay(QStringLiteral("keptShutMaxDayTimes"), 9);
    // The family only points at the kept settings, so they are declared first and outlive it. No
    // day count is stored for either family, so the day check sees 0 throughout and the run
    // counter passed in decides.
    const QuotaFamily open = {"keptOpenDayTimes", "keptOpenDate", "keptOpenMaxTimes", 9,
                              "keptOpenMaxDayTimes", 9, &openRun, &openDay};
    const QuotaFamily shut = {"keptShutDayTimes", "keptShutDate", "keptShutMaxTimes", 9,
                              "keptShutMaxDayTimes", 9, &shutRun, &shutDay};
    int dayCount = -1;
    QVERIFY(quotaAdmits(open, 4, &dayCount)); // run limit 5
    QVERIFY(!quotaAdmits(open, 5, &dayCount));
    QVERIFY(!quotaAdmits(shut, 0, &dayCount)); // its own limit 0, not the other's 5
    // Kept: a later change is not read in this process.
    TestEnv::setRegistryValue(appKey(), QStringLiteral("keptShutMaxTimes"), QStringLiteral("5"));
    TestEnv::setRegistryValue(appKey(), QStringLiteral("keptShutMaxDayTimes"), QStringLiteral("5"));
    QVERIFY(!quotaAdmits(shut, 0, &dayCount));
    QVERIFY(quotaAdmits(open, 0, &dayCount));
}

// The rule the dump capture applies with its own keys and limits.
void EventsTest::dumpFamilyCountsInItsOwnKeys()
{
    TestEnv env;
    writeAll(appKey(), {{QStringLiteral("responseDumpDayTimes"), QStringLiteral("1")},
                        {QStringLiteral("responseDumpDate"), QString::number(today())}});
    ProcessPerformanceMonitor monitor;
    prepare(monitor);
    KMonitorTestPeer peer(monitor);
    int dayCount = -1;
    // quotaAdmits only decides and hands back the day count; quotaCount then records the event
    // using that count. Here 1 comes back, quotaCount stores 2 and moves the monitor's run counter
    // from 0 to 1. A capture that was admitted but never counted would leave both unchanged.
    QVERIFY(quotaAdmits(dumpQuota, peer.dumpCount(), &dayCount));
    QCOMPARE(dayCount, 1);
    quotaCount(dumpQuota, peer.dumpCount(), dayCount);
    QCOMPARE(peer.dumpCount(), 1u);
    // The run counter is 1, still below the run limit of 2, so this refusal comes from the day
    // count alone.
    QVERIFY(!quotaAdmits(dumpQuota, peer.dumpCount(), &dayCount)); // 2 today: the day limit
    TestEnv::setRegistryValue(appKey(), QStringLiteral("responseDumpMaxDayTimes"), QStringLiteral("3"));
    QVERIFY(quotaAdmits(dumpQuota, peer.dumpCount(), &dayCount)); // dump limits are read every time
    QCOMPARE(dayCount, 2);
    // With the day limit raised to 3 the day count of 2 would pass, so passing 2 as the run
    // counter isolates the run limit.
    QVERIFY(!quotaAdmits(dumpQuota, 2, &dayCount)); // the run limit, 2
    KMonitorSettings::instance().replaceAppGroup(appType);
    QCOMPARE(TestEnv::registryValue(appKey(), QStringLiteral("responseDumpDayTimes")), QVariant(2));
    QCOMPARE(TestEnv::registryValue(appKey(), QStringLiteral("responseDumpDate")), QVariant(today()));
    // Counting a dump must leave the count of the response events untouched.
    QVERIFY(!TestEnv::registryValue(appKey(), QStringLiteral("responseDayTimes")).isValid());
}

void EventsTest::traceIdentifierOfAHang_data()
{
    QTest::addColumn<int>("firstType");
    QTest::addColumn<int>("laterType");
    // This row crosses from the lag quota to the one shared by the other types, so it shows that
    // both ways of posting use the identifier they are given.
    QTest::newRow("lag, then response timeout of the same hang") << 3 << 2;
    QTest::newRow("response timeout, then detection timeout") << 2 << 1;
    QTest::newRow("detection timeout, then recovery") << 1 << 0;
}

void EventsTest::traceIdentifierOfAHang()
{
    QFETCH(int, firstType);
    QFETCH(int, laterType);
    TestEnv env;
    writeAll(appKey(), quietDiagnostics);
    // Without an open gate the lag events of the first row would be refused and fewer than three
    // events would arrive. That row sends two lag events, exactly as many as one run admits by
    // default.
    writeAll(appKey(), {{QStringLiteral("responseHighFreqDetPercent"), QStringLiteral("1,1")}});
    ProcessPerformanceMonitor monitor;
    prepare(monitor);

    // The probe mints one identifier per hang and hands it with each event.
    const QString first = newTraceId();
    monitor.reportResponseEvent(3, ResponseType(firstType), first);
    monitor.reportResponseEvent(8, ResponseType(laterType), first);
    const QString traceId = newTraceId(); // a new hang
    // The same type is sent again with a new identifier, so an identifier remembered from the
    // first hang would show up in the third event.
    monitor.reportResponseEvent(3, ResponseType(firstType), traceId);

    const QList<QJsonObject> events = JournalReader(env.journalDir()).events(eventName);
    QCOMPARE(events.size(), 3);
    QCOMPARE(fieldsOf(events[0]).value("traceid").toString(), first);
    QCOMPARE(fieldsOf(events[1]).value("traceid").toString(), first);
    QCOMPARE(fieldsOf(events[2]).value("traceid").toString(), traceId);
}

void EventsTest::emptyTraceIdentifierPostsNothing_data()
{
    QTest::addColumn<int>("responseType");
    QTest::newRow("lag") << 3;
    QTest::newRow("response timeout") << 2;
    QTest::newRow("recovery") << 0;
}

// An empty identifier ends either path before anything is counted.
void EventsTest::emptyTraceIdentifierPostsNothing()
{
    QFETCH(int, responseType);
    TestEnv env;
    writeAll(appKey(), quietDiagnostics);
    writeAll(appKey(), {{QStringLiteral("responseHighFreqDetPercent"), QStringLiteral("1,1")}});
    ProcessPerformanceMonitor monitor;
    prepare(monitor);
    monitor.reportResponseEvent(6, ResponseType(responseType), QString());
    QCOMPARE(JournalReader(env.journalDir()).events(eventName).size(), 0);
    KMonitorTestPeer peer(monitor);
    // Both counters are unsigned and start at 0, so the one sum shows that neither moved. Together
    // with the absent day counts below, the refused event has used up nothing of either quota.
    QCOMPARE(peer.responseEventCount() + peer.lagEventCount(), 0u);
    KMonitorSettings::instance().replaceAppGroup(appType);
    QVERIFY(!TestEnv::registryValue(appKey(), QStringLiteral("responseDayTimes")).isValid());
    QVERIFY(!TestEnv::registryValue(appKey(), QStringLiteral("responseLagDayTimes")).isValid());
}

void EventsTest::fieldsOfAnEvent_data()
{
    QTest::addColumn<int>("responseType");
    QTest::newRow("lag") << 3;
    QTest::newRow("response timeout") << 2;
    QTest::newRow("detection timeout") << 1;
    QTest::newRow("recovery") << 0;
}

void EventsTest::fieldsOfAnEvent()
{
    QFETCH(int, responseType);
    TestEnv env;
    writeAll(appKey(), quietDiagnostics);
    writeAll(appKey(), {{QStringLiteral("responseHighFreqDetPercent"), QStringLiteral("1,1")}});
    ProcessPerformanceMonitor monitor;
    prepare(monitor);
    const QString traceId = newTraceId();
    monitor.reportResponseEvent(17, ResponseType(responseType), traceId);

    const QList<QJsonObject> events = JournalReader(env.journalDir()).events(eventName);
    QCOMPARE(events.size(), 1);
    const QJsonObject event = events[0];
    QCOMPARE(event.value("form").toString(), QStringLiteral("map"));
    QCOMPARE(event.value("first").toInt(), 0);
    QCOMPARE(event.value("second").toInt(), 0);
    QCOMPARE(event.value("probability").toInt(), 1);
    const QJsonObject fields = fieldsOf(event);
    QStringList keys = fields.keys();
    keys.sort();
    // The whole list is compared, so an extra field fails as surely as a missing one. All four
    // types must carry the same set. There is no opendocid here; the hang case, whose host script
    // supplies a document identifier, expects it.
    QCOMPARE(keys, QStringList({"app", "cpucount", "cpuusage", "launchdrive", "membytes", "procstage", "resptime",
                                "resptype", "restartapp", "systemdrive", "times", "traceid", "ver"}));
    QCOMPARE(fields.value("resptime").toString(), QStringLiteral("17"));
    QCOMPARE(fields.value("resptype").toString(), QString::number(responseType));
    QCOMPARE(fields.value("traceid").toString(), traceId);
    QCOMPARE(fields.value("times").toString(), QStringLiteral("1"));
    QCOMPARE(fields.value("app").toString(), appType);
    QCOMPARE(fields.value("ver").toString(), QStringLiteral("1.09"));
    // This case sets neither PROCESS_STAGE nor RESTART_APP, and 0 and -1 are what is posted then.
    // The hang case sets them to 4 and 1 and expects those.
    QCOMPARE(fields.value("procstage").toString(), QStringLiteral("0"));
    QCOMPARE(fields.value("restartapp").toString(), QStringLiteral("-1"));
    const QString usage = fields.value("cpuusage").toString();
    // A whole percentage from 0 to 100 without a leading zero: 0, 7 and 100 match, while 07, 101
    // and an empty text do not.
    QVERIFY2(QRegularExpression(QStringLiteral("^(100|[1-9]?[0-9])$")).match(usage).hasMatch(), qPrintable(usage));
}

// The meter starts at the response timeout; the detection timeout and the
// recovery report the usage since then, so a recovery right after the
// detection timeout still shows the work done between the stages. Each is
// judged against the processor time the system accounted to this process
// over a window holding the meter's: busy threads get whatever share of the
// machine it leaves them.
void EventsTest::usageSinceResponseTimeout()
{
    using namespace cpuaccounting;
    TestEnv env;
    writeAll(appKey(), quietDiagnostics);
    ProcessPerformanceMonitor monitor;
    prepare(monitor);
    HANDLE process = GetCurrentProcess();
    // Kernel and user time are each counted in whole steps.
    const double readError = 2 * qMax(clockStep([process] { return processTime(process); }), 1e-7);
    const int processors = processorCount();
    const QString traceId = newTraceId();
    // The readings are taken before the first report and after each later one, so the measured
    // window encloses the meter's own. Moving one of them inside would break the assumption behind
    // the allowed range.
    const quint64 p0 = processTime(process);
    const qint64 c0 = counterNow();
    monitor.reportResponseEvent(6, ResponseTimeout, traceId);
    {
        // The threads are stopped and joined at the end of this scope, before the detection
        // timeout is reported. Hardly any work follows, so a meter restarted at the detection
        // timeout would not show the three busy seconds in the recovery's figure.
        Spinners busy;
        QTest::qWait(3000);
    }
    monitor.reportResponseEvent(16, ResponseDetectionTimeout, traceId);
    const quint64 p1 = processTime(process);
    const qint64 c1 = counterNow();
    monitor.reportResponseEvent(17, ResponseRecovered, traceId);
    const quint64 p2 = processTime(process);
    const qint64 c2 = counterNow();

    const QList<QJsonObject> events = JournalReader(env.journalDir()).events(eventName);
    QCOMPARE(events.size(), 3);
    const uint detection = fieldsOf(events[1]).value("cpuusage").toString().toUInt();
    const uint recovery = fieldsOf(events[2]).value("cpuusage").toString().toUInt();
    // The meter's window held the 3 s wait (less a timer step); the longer
    // it is against the calls around it, the narrower the range.
    const double inner = 3.0 - 0.016;
    // Process times count 100 ns units, so 30000000 of them are 3 s of processor time. Both
    // windows begin at the same p0 and c0, because the recovery also reports the usage since the
    // response timeout.
    const Accounted toDetection{double(p1 - p0) / 1e7, counterSeconds(c1 - c0)};
    const Accounted toRecovery{double(p2 - p0) / 1e7, counterSeconds(c2 - c0)};
    const QPair<double, double> d = allowedRange(toDetection, inner, readError, processors);
    const QPair<double, double> r = allowedRange(toRecovery, inner, readError, processors);
    const QString figures = QStringLiteral("%1 processors, clock error %2 ms; detection %3 % (accounted %4 ms in %5 ms, "
                                           "allowed %6..%7), recovery %8 % (accounted %9 ms, allowed %10..%11)")
                                .arg(processors).arg(readError * 1e3).arg(detection)
                                .arg(toDetection.used * 1e3, 0, 'f', 1).arg(toDetection.elapsed * 1e3, 0, 'f', 1)
                                .arg(d.first, 0, 'f', 1).arg(d.second, 0, 'f', 1).arg(recovery)
                                .arg(toRecovery.used * 1e3, 0, 'f', 1).arg(r.first, 0, 'f', 1).arg(r.second, 0, 'f', 1);
    qInfo("cpuusage: response timeout %s; %s", qPrintable(fieldsOf(events[0]).value("cpuusage").toString()),
          qPrintable(figures));
    // The event carries a whole percentage, so the range is widened to whole numbers: allowed
    // bounds of 41.3 and 47.8 accept 41 to 48.
    QVERIFY2(detection >= std::floor(d.first) && detection <= std::ceil(d.second), qPrintable(figures));
    QVERIFY2(recovery >= std::floor(r.first) && recovery <= std::ceil(r.second), qPrintable(figures));
    // The busy threads did get processor time: the range is not just 0.
    QVERIFY2(toDetection.used > 2 * readError, qPrintable(figures));
}

// One hang of the host's UI thread, shortened through the registry: the
// monitor finds the hung window at a scan, reports the response timeout,
// the detection timeout and the recovery, and queues the core's recovery
// notification to the application object's thread. The UI thread spins
// during the hang; the usage of each stage is checked against the process
// times the library was given over its window.
void EventsTest::hangThroughThreeStages()
{
    TestEnv env;
    // Everything is written before the host starts, so its monitor finds the short timeouts from
    // the beginning. With highFreqDetEnabled at 0 no lag event joins in, which the count of
    // exactly three events below relies on.
    writeAll(pluginKeyPath(), {{QStringLiteral("responseRate"), 5000},
                               {QStringLiteral("responseRateHigh"), 1000},
                               {QStringLiteral("responseTimeoutRate"), 2000},
                               {QStringLiteral("detectionTimeoutRate"), 4000},
                               {QStringLiteral("highFreqDetEnabled"), QStringLiteral("0")},
                               {QStringLiteral("responseDumpEnable"), QStringLiteral("0")},
                               {QStringLiteral("responseRecoverDumpEnable"), QStringLiteral("0")}});
    env.set("PROCESS_STAGE", QStringLiteral("4"));
    env.set("RESTART_APP", QStringLiteral("1"));
    const QString documentId = QStringLiteral("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}");

    HostProcess host(env, QStringLiteral("zyn.exe"));
    // account comes before accept, and accounting after the pump that follows the hang, so the
    // meter's reads all fall between them. The spin of 18000 is far longer than the detection
    // timeout of 4000, which leaves time for a scan to find the hang first. The last pump lets the
    // UI thread answer again, without which there would be no recovery to report.
    host.setScript({QStringLiteral("load qmx.dll"), QStringLiteral("load korbiel.dll"), QStringLiteral("load zyncore.dll"),
                    QStringLiteral("shm zyn_OpenDocInfoRelateId ") + documentId, QStringLiteral("pump 500"),
                    QStringLiteral("account"), QStringLiteral("accept zyn.exe \"zyn!/PRESPONSE_TIME /qmxlog\""),
                    QStringLiteral("pump 1500"), QStringLiteral("spin 18000"), QStringLiteral("pump 4000"),
                    QStringLiteral("accounting"), QStringLiteral("quit")});
    // The timed steps add up to 24 s (500 + 1500 + 18000 + 4000 ms). The limit of 120000 only ends
    // a host that is stuck.
    QVERIFY(host.run(120000));

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> started = journal.records(QStringLiteral("host"), QStringLiteral("started"));
    QCOMPARE(started.size(), 1);
    // value(0) gives an empty object when there is no such record, so a missing accept fails the
    // comparison below as 0 instead of reading past the end of the list.
    const QJsonObject accepted = journal.records(QStringLiteral("host"), QStringLiteral("accept")).value(0);
    QCOMPARE(accepted.value("args").toObject().value("result").toInt(), 99);

    const QList<QJsonObject> events = journal.events(eventName);
    QCOMPARE(events.size(), 3);
    const QString traceId = fieldsOf(events[0]).value("traceid").toString();
    QVERIFY2(isTraceId(traceId), qPrintable(traceId));
    const QStringList types{QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("0")};
    // The three stages come in the order 2, 1, 0, share the identifier of the first event and are
    // numbered 1 to 3, since one monitor posts them all under one run counter.
    for (int i = 0; i < 3; ++i) {
        const QJsonObject fields = fieldsOf(events[i]);
        QCOMPARE(events[i].value("form").toString(), QStringLiteral("map"));
        QCOMPARE(events[i].value("probability").toInt(), 1);
        QCOMPARE(fields.value("resptype").toString(), types[i]);
        QCOMPARE(fields.value("traceid").toString(), traceId);
        QCOMPARE(fields.value("times").toString(), QString::number(i + 1));
        QCOMPARE(fields.value("app").toString(), QStringLiteral("zyn"));
        QVERIFY(!fields.contains("appver"));
        QCOMPARE(fields.value("ver").toString(), QStringLiteral("1.09"));
        QCOMPARE(fields.value("procstage").toString(), QStringLiteral("4"));
        QCOMPARE(fields.value("restartapp").toString(), QStringLiteral("1"));
        QCOMPARE(fields.value("opendocid").toString(), documentId);
        QVERIFY(fields.value("cpucount").toString().toUInt() >= 1);
        QVERIFY(fields.value("membytes").toString().toUInt() >= 1);
        QVERIFY(!fields.value("launchdrive").toString().isEmpty());
        QVERIFY(!fields.value("systemdrive").toString().isEmpty());
        QVERIFY(fields.value("resptime").toString().toInt() >= 2);
    }
    // The detection timeout was set to 4000 ms, so its event cannot report less than 4 s; the 2 s
    // checked for every event come from the response timeout.
    QVERIFY(fieldsOf(events[1]).value("resptime").toString().toInt() >= 4);
    // Each stage's usage is the process's processor time over the meter's
    // window, as the system gave it to the library (recorded by the host):
    // the meter begins at the response timeout and ends there, at the
    // detection timeout and at the recovery, each time reading the process
    // times and then the counter.
    const QList<QJsonObject> accounting = journal.records(QStringLiteral("host"), QStringLiteral("accounting"));
    QCOMPARE(accounting.size(), 1);
    const QJsonObject acc = accounting[0].value("args").toObject();
    // A lost read could break up a pair below or remove one, so the figures are only worth
    // checking if none was lost.
    QCOMPARE(acc.value("lost").toDouble(), 0.0);
    const QJsonArray reads = acc.value("reads").toArray();
    QList<QPair<qint64, qint64>> meter; // process time (100 ns), counter
    // A reading of the meter is a P entry directly followed by a Q entry with the same second
    // element; other neighbours are passed over. The numbers travel as JSON doubles, which hold
    // whole numbers exactly up to 2^53.
    for (int i = 0; i + 1 < reads.size(); ++i) {
        const QJsonArray a = reads[i].toArray(), b = reads[i + 1].toArray();
        if (a[0].toString() == QLatin1String("P") && b[0].toString() == QLatin1String("Q") && a[1] == b[1])
            meter << qMakePair(qint64(a[3].toDouble()), qint64(b[3].toDouble()));
    }
    // Index 0 is the start of the meter, and 1, 2 and 3 are its readings at the response timeout,
    // the detection timeout and the recovery. That is why each usage below begins at 0.
    QCOMPARE(meter.size(), 4);
    const qint64 frequency = qint64(acc.value("frequency").toDouble());
    const qint64 processors = processorCount();
    auto usage = [&](int begin, int end) {
        const qint64 ticks = meter[end].second - meter[begin].second;
        // Whole seconds and the remainder are converted separately, so the product with 1000000
        // stays small even for large tick counts. With 10000000 ticks a second, 25000000 ticks
        // give 2000000 + 500000 = 2500000 microseconds.
        const qint64 elapsed = ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
        // Each reading is cut to microseconds before the subtraction, and the order matters for an
        // exact match: readings of 19 and 30 give 3 - 1 = 2, while cutting their difference of 11
        // would give 1.
        const qint64 used = meter[end].first / 10 - meter[begin].first / 10;
        // One thread busy for the whole window on 8 processors gives 100 / 8 = 12 after integer
        // division. An empty window gives 0 and avoids dividing by zero, and rounding effects
        // cannot push the result above 100.
        return elapsed > 0 ? qMin<qint64>(used * 100 / elapsed / processors, 100) : 0;
    };
    QStringList figures;
    for (int i = 0; i < 3; ++i)
        figures << fieldsOf(events[i]).value("cpuusage").toString();
    qInfo("cpuusage: response timeout %s, detection %s, recovery %s; accounted %lld, %lld, %lld (%lld processors)",
          qPrintable(figures[0]), qPrintable(figures[1]), qPrintable(figures[2]), usage(0, 1), usage(0, 2),
          usage(0, 3), processors);
    // Equality is exact, with no tolerance, because the expected figures are computed from the
    // very readings the meter received.
    QCOMPARE(figures[0], QString::number(usage(0, 1)));
    QCOMPARE(figures[1], QString::number(usage(0, 2)));
    QCOMPARE(figures[2], QString::number(usage(0, 3)));
    // The spinning thread got processor time in the meter's window.
    QVERIFY(meter[2].first > meter[1].first);

    // The core heard of the recovery on the host's UI thread, which runs
    // the application object, not on the monitor thread.
    const QList<QJsonObject> notes = journal.records(QStringLiteral("zyncore"), QStringLiteral("notify"));
    QCOMPARE(notes.size(), 1);
    const QJsonObject note = notes[0].value("args").toObject();
    QCOMPARE(note.value("code").toInt(), 209);
    QCOMPARE(note.value("senderMatches").toBool(), true);
    QCOMPARE(note.value("trailing").toInt(), 0);
    // Without this check a note and a start record that both lacked their thread number would
    // compare as 0 and 0 and pass.
    QVERIFY(note.value("thread").toDouble() > 0);
    QCOMPARE(quint32(note.value("thread").toDouble()),
             quint32(started[0].value("args").toObject().value("uiThread").toDouble()));
}

// The test process needs no window of its own, since the one that hangs belongs to the host
// process. A core application is enough for the event loop that qWait() runs.
QTEST_GUILESS_MAIN(EventsTest)
#include "tst_events.moc"
