// Which properties a run monitors and with what limits, how samples and
// averages are judged, the arithmetic behind the usage metrics, and the real
// metric readers in this process.
#include "monitor/properties.h"

#include <QtTest>

#include "monitor/processmetrics_win.h"
#include "monitor/processmetrics.h"
#include "monitorfixtures.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"
#include "support/cpuaccounting.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

#include <windows.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using monitorfixtures::lookupIn;
using monitorfixtures::optionsFrom;

// "NAME limit:step[ T][ D]" per property.
QStringList describe(const QList<MonitoredProperty> &properties)
{
    // The flags are added only when set, so an expected text without T or D also asserts that the
    // property is neither terminable nor dumpable. "HANDLE_COUNT 1:0 T" would fail if D crept in.
    QStringList out;
    for (const MonitoredProperty &p : properties) {
        QString s = QStringLiteral("%1 %2:%3").arg(p.name).arg(p.limit).arg(p.step);
        if (p.terminable)
            s += QStringLiteral(" T");
        if (p.dumpable)
            s += QStringLiteral(" D");
        out << s;
    }
    return out;
}

// Builds a property without going through configureProperties, so the sampling and averaging tests
// choose limit and step themselves. The accumulators keep the type's own defaults, and the tests
// rely on count and sum starting at 0.
MonitoredProperty withLimit(MetricId id, qint64 limit, qint64 step = 0)
{
    MonitoredProperty p;
    p.name = metricName(id);
    p.id = id;
    p.limit = limit;
    p.step = step;
    return p;
}

} // namespace

// Each slot ending in _data fills the table for the slot of the same name, which Qt Test then runs
// once per row. QFETCH looks a column up by name and type, so changing a column's type means
// changing both slots.
class MonitorPropertiesTest : public QObject
{
    Q_OBJECT
private slots:
    void metricTable_data();
    void metricTable();

    void selection_data();
    void selection();
    void limitText_data();
    void limitText();
    void restartText_data();
    void restartText();
    void restartFromSettingOrOption();
    void logSwitchFollowsOption();

    void sampling_data();
    void sampling();
    void samplingReadsEveryProperty();
    void evaluation_data();
    void evaluation();
    void zeroLimitMarkedOnlyByItsAverage();

    void busyThreads();

    void usageArithmetic_data();
    void usageArithmetic();
    void counterSpansDoNotOverflow_data();
    void counterSpansDoNotOverflow();
    void threadUsage_data();
    void threadUsage();
    void megabytes_data();
    void megabytes();
    void processors_data();
    void processors();

    void setUpRebuildsListAtEveryRun();
    void applicationSubkeyLimitWins();

    void readersOfThisProcess();
    void unopenableProcessReadsZero();
    void threadUsageMatchesAccountedTime();
    void committedMemoryRaisesPrivateBytes();
    void memoryStatusReportsToRuntime();
    void privateSampleReportsOnlyForSomeApplications_data();
    void privateSampleReportsOnlyForSomeApplications();
};

void MonitorPropertiesTest::metricTable_data()
{
    // The ids are written as plain integers, so renumbering the enumeration fails here. CPU_TIME
    // has an empty limit key: no setting can carry a limit for it, which the selection table
    // relies on.
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("limitKey");
    QTest::newRow("1") << 1 << "CPU_TIME" << "";
    QTest::newRow("2") << 2 << "CPU_CORE_USAGE" << "cpuCoreLimit";
    QTest::newRow("3") << 3 << "CPU_USAGE" << "limitProcessor";
    QTest::newRow("4") << 4 << "CPU_USAGE_MAXPERTHREAD" << "singleProcessorLimit";
    QTest::newRow("5") << 5 << "MEM_PRIVATEBYTES" << "virtualMemoryLimit";
    QTest::newRow("6") << 6 << "HANDLE_COUNT" << "handleLimit";
    QTest::newRow("7") << 7 << "GDI_COUNT" << "gdiLimit";
    QTest::newRow("8") << 8 << "USER_OBJECT_COUNT" << "userObjectLimit";
}

void MonitorPropertiesTest::metricTable()
{
    QFETCH(int, id);
    QFETCH(QString, name);
    QFETCH(QString, limitKey);
    QCOMPARE(metricName(MetricId(id)), name);
    QCOMPARE(metricLimitKey(MetricId(id)), limitKey);
    QCOMPARE(int(metricIdByName(name)), id);
    // Name lookup ignores case but needs the whole name: "cpu_time" gives 1, while "CPU_TIMEX"
    // gives 0.
    QCOMPARE(int(metricIdByName(name.toLower())), id);
    QCOMPARE(int(metricIdByName(name + QLatin1Char('X'))), 0);
    // Id 9 is one past the last row of the table, and an id without a metric has an empty name.
    QVERIFY(metricName(MetricId(9)).isEmpty());
}

void MonitorPropertiesTest::selection_data()
{
    // Settings and options are the two sources a run is configured from; the expected list is in
    // the form describe writes, in the order the properties must have.
    QTest::addColumn<QVariantHash>("settings");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QStringList>("properties");

    QTest::newRow("option alone") << QVariantHash{} << "/HANDLE_COUNT=8000:500"
        << QStringList{"HANDLE_COUNT 8000:500"};
    QTest::newRow("option names case-insensitively") << QVariantHash{} << "/cpu_usage=50"
        << QStringList{"CPU_USAGE 50:0"};
    // GDI_COUNT is chosen by the list but no source gives it a limit, so it is still monitored,
    // with limit 0 and step 0.
    QTest::newRow("setting list with limit keys")
        << QVariantHash{{"sampleProperties", "HANDLE_COUNT|GDI_COUNT"}, {"handleLimit", "8000:500"}} << ""
        << QStringList{"HANDLE_COUNT 8000:500", "GDI_COUNT 0:0"};
    // Unlike option names, names in the setting list are matched with their case. The list is
    // present, so it also shuts out the option's own choice, and the result is empty rather than
    // CPU_USAGE 50:0.
    QTest::newRow("setting list matches exactly") << QVariantHash{{"sampleProperties", "cpu_usage"}} << "/cpu_usage=50"
        << QStringList{};
    // GDI_COUNT drops out because the list does not name it. HANDLE_COUNT has no limit key set
    // here, so its 300 comes from the option.
    QTest::newRow("setting list overrules option choice, option still gives limits")
        << QVariantHash{{"sampleProperties", "HANDLE_COUNT"}} << "/GDI_COUNT=100 /HANDLE_COUNT=300"
        << QStringList{"HANDLE_COUNT 300:0"};
    // The limit key replaces the option's pair as a whole: 7000 brings no step, so the step is 0
    // and the option's 5 is not merged in. The value is an integer here and text in other rows,
    // and both forms must be accepted.
    QTest::newRow("limit key wins over option")
        << QVariantHash{{"handleLimit", 7000}} << "/HANDLE_COUNT=300:5" << QStringList{"HANDLE_COUNT 7000:0"};
    // Empty entries and unknown names are skipped without an error. CPU_TIME has id 1 and
    // GDI_COUNT id 7, so CPU_TIME comes first although the list names it later.
    QTest::newRow("metric order, not list order")
        << QVariantHash{{"sampleProperties", "GDI_COUNT||CPU_TIME|NOT_A_METRIC"}} << ""
        << QStringList{"CPU_TIME 0:0", "GDI_COUNT 0:0"};
    QTest::newRow("CPU_TIME takes its limit from the option only")
        << QVariantHash{{"sampleProperties", "CPU_TIME"}} << "/CPU_TIME=5:1" << QStringList{"CPU_TIME 5:1"};
    // These lists are separated by colons, whereas sampleProperties uses bars. USER_OBJECT_COUNT
    // is named in neither list and so carries no flag.
    QTest::newRow("terminable and dumpable settings")
        << QVariantHash{{"terminable", "HANDLE_COUNT:GDI_COUNT"}, {"dumpable", "GDI_COUNT"}}
        << "/HANDLE_COUNT=1 /GDI_COUNT=2 /USER_OBJECT_COUNT=3"
        << QStringList{"HANDLE_COUNT 1:0 T", "GDI_COUNT 2:0 T D", "USER_OBJECT_COUNT 3:0"};
    QTest::newRow("terminable and dump options")
        << QVariantHash{} << "/HANDLE_COUNT=1 /MEM_PRIVATEBYTES=2 /Terminable=HANDLE_COUNT /Dump=MEM_PRIVATEBYTES:HANDLE_COUNT"
        << QStringList{"MEM_PRIVATEBYTES 2:0 D", "HANDLE_COUNT 1:0 T D"};
    // The setting replaces the option's list instead of adding to it, so HANDLE_COUNT, named only
    // by the option, gets no T. GDI_COUNT is named by the setting but was not chosen for
    // monitoring, so it does not appear.
    QTest::newRow("terminable setting wins over option")
        << QVariantHash{{"terminable", "GDI_COUNT"}} << "/HANDLE_COUNT=1 /Terminable=HANDLE_COUNT"
        << QStringList{"HANDLE_COUNT 1:0"};
    QTest::newRow("flag names match exactly")
        << QVariantHash{{"terminable", "handle_count"}} << "/HANDLE_COUNT=1" << QStringList{"HANDLE_COUNT 1:0"};
    // A limit key alone chooses nothing; it only gives a limit to a property that the setting list
    // or an option has chosen. The log option names no metric either.
    QTest::newRow("nothing chosen") << QVariantHash{{"handleLimit", 7000}} << "/qmxlog" << QStringList{};
}

void MonitorPropertiesTest::selection()
{
    QFETCH(QVariantHash, settings);
    QFETCH(QString, options);
    QFETCH(QStringList, properties);
    // Both sources are passed in as arguments, so this path is tested without touching the
    // registry.
    const PropertySetup setup = configureProperties(lookupIn(settings), optionsFrom(options));
    QCOMPARE(describe(setup.properties), properties);
    // A fresh property must start with empty accumulators and no mark, or the first average would
    // include values that were never sampled.
    for (const MonitoredProperty &p : setup.properties) {
        QCOMPARE(p.id, metricIdByName(p.name));
        QCOMPARE(p.lastValue, quint64(0));
        QCOMPARE(p.sum, quint64(0));
        QCOMPARE(p.count, 0u);
        QVERIFY(!p.overLimit);
    }
}

void MonitorPropertiesTest::limitText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("step");
    QTest::newRow("limit and step") << "1500:100" << qint64(1500) << qint64(100);
    QTest::newRow("trailing colon") << "100:" << qint64(100) << qint64(0);
    // An empty first part reads as 0 and does not stop the step from being read. The two parts are
    // parsed independently, as the row with "lots" shows from the other side.
    QTest::newRow("step only") << ":5" << qint64(0) << qint64(5);
    QTest::newRow("empty") << "" << qint64(0) << qint64(0);
    QTest::newRow("limit not a number") << "lots:7" << qint64(0) << qint64(7);
    // Negative numbers are passed on as they are; it is the sampling and evaluation tests that pin
    // how a negative limit behaves.
    QTest::newRow("negative") << "-5:-1" << qint64(-5) << qint64(-1);
    QTest::newRow("further parts ignored") << "1:2:3" << qint64(1) << qint64(2);
    // The fields hold 64 bits but the text is read as a 32-bit number: 5000000000 does not fit and
    // becomes 0 instead of wrapping to some other limit. The row below shows that 2147483647 still
    // passes.
    QTest::newRow("beyond 32 bits") << "5000000000:1" << qint64(0) << qint64(1);
    QTest::newRow("largest 32-bit") << "2147483647" << qint64(2147483647) << qint64(0);
}

void MonitorPropertiesTest::limitText()
{
    QFETCH(QString, text);
    QFETCH(qint64, limit);
    QFETCH(qint64, step);
    const LimitSpec parsed = parseLimitText(text);
    QCOMPARE(parsed.limit, limit);
    QCOMPARE(parsed.step, step);
}

void MonitorPropertiesTest::restartText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("present");
    QTest::addColumn<quint32>("quota");
    QTest::addColumn<quint32>("window");
    QTest::addColumn<QString>("command");

    // The path contains a colon, which is also the separator between the parts. Base64 has no
    // colon in its alphabet, so the encoded command stays one part whatever it contains, and the
    // accented letters check the UTF-8 step.
    const QString command = QStringLiteral("\"C:\\Suite\\zyn.exe\" /n \u00e9t\u00e9.docx");
    const QString encoded = QString::fromLatin1(command.toUtf8().toBase64());
    QTest::newRow("three parts") << "3:24:" + encoded << true << 3u << 24u << command;
    // An empty command after the second colon does not count as a part. The entry is then refused
    // as a whole: quota and window stay 0 even though 3 and 24 are readable.
    QTest::newRow("two parts only") << "3:24:" << false << 0u << 0u << "";
    QTest::newRow("four parts") << "3:24:" + encoded + ":x" << false << 0u << 0u << "";
    // Unreadable numbers do not void the entry. "x" is no number and -1 does not fit an unsigned
    // field, so both become 0, while the command is decoded and present is true.
    QTest::newRow("numbers that are not") << "x:-1:" + encoded << true << 0u << 0u << command;
    QTest::newRow("empty") << "" << false << 0u << 0u << "";
    // A UTF-8 decoder may take a leading U+FEFF for a byte order mark and drop it. Here it belongs
    // to the command and must survive the round trip.
    const QString feffCommand = QChar(0xFEFF) + command;
    QTest::newRow("leading U+FEFF kept") << "3:24:" + QString::fromLatin1(feffCommand.toUtf8().toBase64()) << true
                                         << 3u << 24u << feffCommand;
}

void MonitorPropertiesTest::restartText()
{
    QFETCH(QString, text);
    QFETCH(bool, present);
    QFETCH(quint32, quota);
    QFETCH(quint32, window);
    QFETCH(QString, command);
    const RestartConfig config = parseRestartText(text);
    QCOMPARE(config.present, present);
    QCOMPARE(config.quota, quota);
    QCOMPARE(config.window, window);
    QCOMPARE(config.command, command);
}

void MonitorPropertiesTest::restartFromSettingOrOption()
{
    // The Base64 form of "b" ends in padding, so the option's value contains equals signs of its
    // own. The name has to be split off at the first one, or the two numbers would be lost.
    const QString viaOption = QStringLiteral("/userestart=2:10:") + QString::fromLatin1(QByteArray("b").toBase64());
    PropertySetup setup = configureProperties(lookupIn({}), optionsFrom(viaOption));
    QVERIFY(setup.restart.present);
    QCOMPARE(setup.restart.quota, 2u);
    QCOMPARE(setup.restart.command, QStringLiteral("b"));

    const QVariantHash setting{{"userestart", QStringLiteral("5:60:") + QString::fromLatin1(QByteArray("a").toBase64())}};
    // With both sources present the setting wins as a unit: 5, 60 and "a", with nothing left over
    // from the option's 2, 10 and "b".
    setup = configureProperties(lookupIn(setting), optionsFrom(viaOption));
    QCOMPARE(setup.restart.quota, 5u);
    QCOMPARE(setup.restart.window, 60u);
    QCOMPARE(setup.restart.command, QStringLiteral("a"));
}

void MonitorPropertiesTest::logSwitchFollowsOption()
{
    // The option needs no value, only to be present, and its name is matched without regard to
    // case. Other options leave the log off.
    QVERIFY(configureProperties(lookupIn({}), optionsFrom(QStringLiteral("/QmxLog"))).logEnabled);
    QVERIFY(!configureProperties(lookupIn({}), optionsFrom(QStringLiteral("/HANDLE_COUNT=1"))).logEnabled);
}

void MonitorPropertiesTest::sampling_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<quint64>("value");
    QTest::addColumn<bool>("over");
    QTest::newRow("above") << qint64(100) << quint64(101) << true;
    // The comparison is strict: a limit of 100 is first exceeded at 101.
    QTest::newRow("equal is not over") << qint64(100) << quint64(100) << false;
    QTest::newRow("below") << qint64(100) << quint64(3) << false;
    // A limit of 0 means that no limit was given, so even a million is not over it while sampling.
    // Evaluation treats 0 differently, see zeroLimitMarkedOnlyByItsAverage.
    QTest::newRow("limit 0 is not compared") << qint64(0) << quint64(1000000) << false;
    // The sample is 2^64 - 2. Converted to unsigned, a limit of -1 becomes 2^64 - 1, which is
    // still one more, so the sample is not over it.
    QTest::newRow("negative limit never exceeded") << qint64(-1) << quint64(~0ull - 1) << false;
}

void MonitorPropertiesTest::sampling()
{
    QFETCH(qint64, limit);
    QFETCH(quint64, value);
    QFETCH(bool, over);
    QList<MonitoredProperty> list{withLimit(MetricHandleCount, limit)};
    // The flag decides whether the sample is accumulated. Without it only lastValue changes; the
    // verdict is the same either way.
    QCOMPARE(sampleProperties(list, false, [&](const MonitoredProperty &) { return value; }), over);
    QCOMPARE(list[0].lastValue, value);
    QCOMPARE(list[0].count, 0u);
    QCOMPARE(sampleProperties(list, true, [&](const MonitoredProperty &) { return value; }), over);
    QCOMPARE(list[0].count, 1u);
    // The sum equals one value, not two, which also proves that the first, unaccumulated sample
    // left the sum alone.
    QCOMPARE(list[0].sum, value);
}

void MonitorPropertiesTest::samplingReadsEveryProperty()
{
    // The first property is already over its limit, 50 against 10. The others must still be read,
    // since a loop that stopped at the first hit would leave them without a value and out of their
    // averages.
    QList<MonitoredProperty> list{withLimit(MetricCpuUsage, 10), withLimit(MetricHandleCount, 10),
                                  withLimit(MetricGdiCount, 10)};
    QList<MetricId> read;
    const bool over = sampleProperties(list, true, [&](const MonitoredProperty &p) -> quint64 {
        // The callback notes the ids in the order they are asked for, so the check below covers
        // both the order and that each property is read once.
        read << p.id;
        return p.id == MetricCpuUsage ? 50 : 5;
    });
    QVERIFY(over);
    QCOMPARE(read, (QList<MetricId>{MetricCpuUsage, MetricHandleCount, MetricGdiCount}));
    QCOMPARE(list[2].lastValue, quint64(5));
}

void MonitorPropertiesTest::evaluation_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<QList<quint64>>("samples");
    QTest::addColumn<bool>("over");
    QTest::addColumn<qint64>("newLimit");

    // The average is 5100 / 3 = 1700, above 1500. The new limit is the average plus the step, 1700
    // + 100 = 1800, and not the old limit plus the step, which would be 1600.
    QTest::newRow("average above") << qint64(1500) << qint64(100) << QList<quint64>{1600, 1700, 1800} << true
                                   << qint64(1800);
    // 21 / 2 is 10 in whole numbers, which equals the limit and so is not over it. The limit moves
    // only when it was exceeded, so it stays 10 despite the step of 5.
    QTest::newRow("average rounds down to the limit") << qint64(10) << qint64(5) << QList<quint64>{10, 11} << false
                                                      << qint64(10);
    // A single sample of 500 is over the limit, but the average is 550 / 6 = 91. The average alone
    // decides, so a short peak does not count.
    QTest::newRow("over during the phase, average below") << qint64(100) << qint64(0)
                                                          << QList<quint64>{500, 10, 10, 10, 10, 10} << false << qint64(100);
    // With no samples the count is 0 and there is nothing to divide by; the property must come out
    // as not over its limit and unchanged.
    QTest::newRow("nothing accumulated") << qint64(0) << qint64(0) << QList<quint64>{} << false << qint64(0);
    QTest::newRow("negative limit") << qint64(-1) << qint64(0) << QList<quint64>{1000} << false << qint64(-1);
}

void MonitorPropertiesTest::evaluation()
{
    QFETCH(qint64, limit);
    QFETCH(qint64, step);
    QFETCH(QList<quint64>, samples);
    QFETCH(bool, over);
    QFETCH(qint64, newLimit);
    QList<MonitoredProperty> list{withLimit(MetricMemPrivateBytes, limit, step)};
    list[0].overLimit = !over; // the previous result is replaced
    for (quint64 s : samples)
        sampleProperties(list, true, [s](const MonitoredProperty &) { return s; });
    QCOMPARE(evaluatePropertyAverages(list), over);
    QCOMPARE(list[0].overLimit, over);
    QCOMPARE(list[0].limit, newLimit);
    // Evaluation empties the accumulators, so the next phase averages only its own samples.
    QCOMPARE(list[0].sum, quint64(0));
    QCOMPARE(list[0].count, 0u);
}

// In sampling a limit of 0 is never compared; in evaluation it is, so such a
// property is marked only in a phase another property started.
void MonitorPropertiesTest::zeroLimitMarkedOnlyByItsAverage()
{
    // CPU_USAGE has limit 0 and step 2; HANDLE_COUNT has a real limit and is the property that can
    // start a phase.
    QList<MonitoredProperty> list{withLimit(MetricCpuUsage, 0, 2), withLimit(MetricHandleCount, 5000)};
    // Neither property counts as over here: 7 is not compared with the limit of 0, and 100 is
    // below 5000.
    QVERIFY(!sampleProperties(list, false, [](const MonitoredProperty &p) -> quint64 {
        return p.id == MetricCpuUsage ? 7 : 100;
    }));
    // Now 6000 handles exceed 5000, so each sample reports true, and the CPU value of 7 is
    // accumulated alongside it.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(sampleProperties(list, true, [](const MonitoredProperty &p) -> quint64 {
            return p.id == MetricCpuUsage ? 7 : 6000;
        }));
    }
    QVERIFY(evaluatePropertyAverages(list));
    QVERIFY(list[0].overLimit);
    // The average is 21 / 3 = 7, which is above 0, so the limit becomes 7 + 2 = 9. It is no longer
    // 0, so later samples would be compared with it.
    QCOMPARE(list[0].limit, qint64(9));
    QVERIFY(list[1].overLimit);
}

void MonitorPropertiesTest::busyThreads()
{
    // The keys are thread ids and the values percentages. Thread 9 at 95 is left out and thread 5
    // at 96 is listed, so a thread counts as busy only above 95. The lines come in order of thread
    // id, not of usage.
    const QMap<quint32, quint64> usage{{5, 96}, {3, 100}, {9, 95}, {12, 0}};
    QCOMPARE(busyThreadLines(usage),
             (QStringList{"/CPU_USAGE_THREAD:3=100", "/CPU_USAGE_THREAD:5=96"}));
    QCOMPARE(highestUsage(usage), quint64(100));
    // A map without threads gives 0 rather than an error, so callers need not check for it first.
    QCOMPARE(highestUsage({}), quint64(0));
    QVERIFY(busyThreadLines({}).isEmpty());
}

void MonitorPropertiesTest::usageArithmetic_data()
{
    QTest::addColumn<qint64>("cpu");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<int>("processors");
    QTest::addColumn<quint32>("usage");
    QTest::addColumn<quint32>("coreUsage");

    // 1.5 processors out of 8: 150 / 8 rounds down to 18, and 18 x 8 is 144.
    QTest::newRow("1.5 of 8 processors") << qint64(150000) << qint64(100000) << 8 << 18u << 144u;
    QTest::newRow("one of one") << qint64(100000) << qint64(100000) << 1 << 100u << 100u;
    // Processor time and elapsed time come from different clocks, so a ratio slightly above the
    // whole is possible. 103 % is cut to 100.
    QTest::newRow("counters overshoot") << qint64(103000) << qint64(100000) << 1 << 100u << 100u;
    QTest::newRow("idle") << qint64(0) << qint64(100000) << 4 << 0u << 0u;
    // No elapsed time and no processors would each mean a division by zero; both give 0.
    QTest::newRow("no time passed") << qint64(5000) << qint64(0) << 4 << 0u << 0u;
    QTest::newRow("no processors") << qint64(5000) << qint64(100000) << 0 << 0u << 0u;
    // 9999 of 100000 is 9.999 %, cut to 9, and 9 / 3 is 3. The core figure is then 3 x 3 = 9.
    QTest::newRow("rounds down twice") << qint64(9999) << qint64(100000) << 3 << 3u << 9u;
}

void MonitorPropertiesTest::usageArithmetic()
{
    QFETCH(qint64, cpu);
    QFETCH(qint64, elapsed);
    QFETCH(int, processors);
    QFETCH(quint32, usage);
    QFETCH(quint32, coreUsage);
    QCOMPARE(processUsagePercent(cpu, elapsed, processors), usage);
    // The core figure is the already rounded percentage times the number of processors, so it is a
    // multiple of that number. readersOfThisProcess checks the real reader by this property.
    QCOMPARE(processUsagePercent(cpu, elapsed, processors) * quint32(processors), coreUsage);
}

void MonitorPropertiesTest::counterSpansDoNotOverflow_data()
{
    QTest::addColumn<qint64>("delta");
    QTest::addColumn<qint64>("frequency");
    QTest::addColumn<qint64>("micros");
    QTest::newRow("100 ms at 10 MHz") << qint64(1000000) << qint64(10000000) << qint64(100000);
    QTest::newRow("odd frequency") << qint64(3579545) << qint64(3579545) << qint64(1000000);
    // Seven ticks of 100 ns are 0.7 microseconds, which is cut to 0 and not rounded to 1.
    QTest::newRow("sub-microsecond rounds down") << qint64(7) << qint64(10000000) << qint64(0);
    // A reading since the machine started, 60 days at 10 MHz: multiplying by
    // a million first would overflow 64 bits.
    QTest::newRow("60 days at 10 MHz") << qint64(51840000000000) << qint64(10000000) << qint64(5184000000000);
    // Here the ticks times a million would be about 1.6 x 10^22, while a qint64 ends near 9.2 x
    // 10^18. The result itself fits easily; only the order of multiplying and dividing decides
    // whether it is reached.
    QTest::newRow("60 days at 3 GHz") << qint64(15552000000000000) << qint64(3000000000)
                                      << qint64(5184000000000);
    // A frequency of 0 gives a span of 0 instead of a division by zero.
    QTest::newRow("no frequency") << qint64(1000) << qint64(0) << qint64(0);
}

void MonitorPropertiesTest::counterSpansDoNotOverflow()
{
    QFETCH(qint64, delta);
    QFETCH(qint64, frequency);
    QFETCH(qint64, micros);
    QCOMPARE(elapsedMicroseconds(delta, frequency), micros);
}

void MonitorPropertiesTest::threadUsage_data()
{
    QTest::addColumn<qint64>("delta");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<quint64>("usage");
    QTest::newRow("half") << qint64(50000) << qint64(100000) << quint64(50);
    // The thread clock can run ahead of the elapsed time measured beside it: 115.6 % is cut to
    // 100.
    QTest::newRow("whole processor, counters overshoot") << qint64(115600) << qint64(100000) << quint64(100);
    // The result is unsigned, so a negative difference must become 0; converted directly it would
    // turn into a huge percentage.
    QTest::newRow("negative delta") << qint64(-10) << qint64(100000) << quint64(0);
    QTest::newRow("no time passed") << qint64(10) << qint64(0) << quint64(0);
    // 999 of 100000 is 0.999 %, which is cut to 0.
    QTest::newRow("rounds down") << qint64(999) << qint64(100000) << quint64(0);
}

void MonitorPropertiesTest::threadUsage()
{
    QFETCH(qint64, delta);
    QFETCH(qint64, elapsed);
    QFETCH(quint64, usage);
    QCOMPARE(threadUsagePercent(delta, elapsed), usage);
}

void MonitorPropertiesTest::megabytes_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<quint32>("mib");
    QTest::newRow("one byte short of 1 MiB") << quint64(1048575) << 0u;
    QTest::newRow("1 MiB") << quint64(1048576) << 1u;
    // The extra 12345 bytes are far less than another MiB and are dropped, so the result stays
    // 1500.
    QTest::newRow("1500 MiB and change") << quint64(1500) * 1048576 + 12345 << 1500u;
}

void MonitorPropertiesTest::megabytes()
{
    QFETCH(quint64, bytes);
    QFETCH(quint32, mib);
    QCOMPARE(megabytesOf(bytes), mib);
}

void MonitorPropertiesTest::processors_data()
{
    QTest::addColumn<quint64>("mask");
    QTest::addColumn<int>("count");
    QTest::newRow("8") << quint64(0xff) << 8;
    // 0x5 has bits 0 and 2 set. The set bits are counted, giving 2; the position of the highest
    // bit would wrongly give 3.
    QTest::newRow("gaps") << quint64(0x5) << 2;
    QTest::newRow("none") << quint64(0) << 0;
    QTest::newRow("32") << quint64(0xffffffff) << 32;
}

void MonitorPropertiesTest::processors()
{
    QFETCH(quint64, mask);
    QFETCH(int, count);
    QCOMPARE(activeProcessorCount(mask), count);
    // The two times are in units of 100 ns and are added before dividing: (15 + 25) / 10 = 4.
    // Dividing each first would give 1 + 2 = 3 and lose a microsecond.
    QCOMPARE(cpuTimeMicroseconds(15, 25), qint64(4));
}

// A second run of the same monitor object monitors each property once.
void MonitorPropertiesTest::setUpRebuildsListAtEveryRun()
{
    TestEnv env;
    TestEnv::clearRegistry();
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("sampleProperties"), QStringLiteral("HANDLE_COUNT|GDI_COUNT"));
    ProcessPerformanceMonitor monitor;
    KMonitorTestPeer peer(monitor);
    QVERIFY(monitor.setUpProperties());
    QCOMPARE(peer.properties().size(), 2);
    QVERIFY(peer.run().processMetrics);
    QVERIFY(peer.run().cpuMeter);
    // Only the address is kept, for comparison. The second setup replaces the object, so this
    // pointer must not be dereferenced afterwards.
    const KProcessMetrics *first = peer.run().processMetrics.data();
    QVERIFY(monitor.setUpProperties());
    QCOMPARE(peer.properties().size(), 2);
    QVERIFY(peer.run().processMetrics.data() != first);

    TestEnv::clearRegistry();
    // With nothing configured, setup returns false and also empties the list left by the run
    // before, so no stale property goes on being monitored.
    QVERIFY(!monitor.setUpProperties());
    QVERIFY(peer.properties().isEmpty());
}

void MonitorPropertiesTest::applicationSubkeyLimitWins()
{
    TestEnv env;
    TestEnv::clearRegistry();
    const QString app = QStringLiteral("zyncalc");
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("sampleProperties"), QStringLiteral("HANDLE_COUNT"));
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("handleLimit"), QStringLiteral("7000"));
    // The same value name exists in the plugin key and in the subkey named after the application.
    // The subkey wins, and its text brings the step of 50 with it.
    TestEnv::setRegistryValue(pluginKeyPath() + QLatin1Char('\\') + app, QStringLiteral("handleLimit"),
                              QStringLiteral("9000:50"));
    // The settings object is shared by the whole process, and the application group has to be in
    // place before setUpProperties looks up the limits.
    KMonitorSettings::instance().replaceAppGroup(app);
    ProcessPerformanceMonitor monitor;
    QVERIFY(monitor.setUpProperties());
    QCOMPARE(describe(KMonitorTestPeer(monitor).properties()), QStringList{QStringLiteral("HANDLE_COUNT 9000:50")});
    TestEnv::clearRegistry();
}

void MonitorPropertiesTest::readersOfThisProcess()
{
    KProcessMetrics metrics(GetCurrentProcessId());
    QVERIFY(processorCount() >= 1);
    bool ok = false;
    // Values come back as text. The conversion fills in ok before the next check reads it, so the
    // order of these two lines matters.
    QVERIFY(metrics.value(MetricCpuTime).toLongLong(&ok) > 0);
    QVERIFY(ok);
    for (MetricId id : {MetricCpuCoreUsage, MetricCpuUsage, MetricMemPrivateBytes, MetricHandleCount,
                        MetricGdiCount, MetricUserObjectCount}) {
        // The number itself is not judged in this loop, since handle and object counts depend on
        // the machine. Only its form as an unsigned integer is checked.
        const QString text = metrics.value(id);
        text.toULongLong(&ok);
        QVERIFY2(ok, qPrintable(metricName(id) + QLatin1Char('=') + text));
    }
    QVERIFY(metrics.value(MetricCpuUsage).toUInt() <= 100);
    // Two readings would differ, so the core figure is not compared with the plain one. Being a
    // whole multiple of the processor count holds for any single reading.
    QCOMPARE(metrics.value(MetricCpuCoreUsage).toUInt() % quint32(processorCount()), 0u);
    // An empty text means that this reader does not serve the metric, which is distinct from "0",
    // the result of a failed read. The per-thread figures come from threadCpuUsage instead.
    QVERIFY(metrics.value(MetricCpuUsageMaxPerThread).isEmpty());
    QVERIFY(metrics.value(MetricNone).isEmpty());
    QVERIFY(metrics.value(MetricId(9)).isEmpty());
    QVERIFY(metrics.privateMegabytes() > 0);
    QVERIFY(totalVirtualMegabytes() > 0);

    // The map must also hold threads that did next to nothing during the window, such as this one,
    // which waits in the call.
    const QMap<quint32, quint64> usage = threadCpuUsage(50);
    QVERIFY(usage.contains(GetCurrentThreadId()));
    for (quint64 u : usage)
        QVERIFY(u <= 100);

    KProcessCpuMeter meter(GetCurrentProcessId());
    meter.end(); // no begin: the whole life of the process against the counter's
    QVERIFY(meter.usage() <= 100);
    meter.begin();
    meter.end();
    QVERIFY(meter.usage() <= 100);

    QCOMPARE(processCpuTime(nullptr), qint64(0));
    // The odd starting value shows that a failed call sets the size to 0 and does not leave the
    // caller's old value in place.
    quint32 size = 77;
    QVERIFY(!processVirtualSize(nullptr, size));
    QCOMPARE(size, 0u);
}

void MonitorPropertiesTest::unopenableProcessReadsZero()
{
    // An id that cannot be opened stands for a process that is gone or off limits. Each metric in
    // the loop must then read as the text "0", never as empty.
    KProcessMetrics metrics(0xfffffff0u);
    for (MetricId id : {MetricCpuTime, MetricCpuCoreUsage, MetricCpuUsage, MetricMemPrivateBytes,
                        MetricHandleCount, MetricGdiCount, MetricUserObjectCount})
        QCOMPARE(metrics.value(id), QStringLiteral("0"));
    QCOMPARE(metrics.cpuUsage(10), 0u);
    KProcessCpuMeter meter(0xfffffff0u);
    // Both ends of the measurement fail here, and the usage must still be a plain 0.
    meter.begin();
    meter.end();
    QCOMPARE(meter.usage(), 0u);
}

using namespace cpuaccounting;

// A spinning and a sleeping thread, each judged against what the system
// accounted to it over the same window: holds at any load, the share a
// spinning thread gets is whatever the machine leaves it.
void MonitorPropertiesTest::threadUsageMatchesAccountedTime()
{
    // The flags and ids are atomic because one thread writes them while another polls them.
    std::atomic<bool> stop{false};
    std::atomic<bool> sleeperStop{false};
    std::atomic<DWORD> spinnerId{0}, sleeperId{0};
    std::thread spinner([&] {
        spinnerId = GetCurrentThreadId();
        // The volatile counter keeps the loop body from being optimized away, so the thread really
        // spends processor time.
        volatile quint64 n = 0;
        while (!stop)
            n = n + 1;
    });
    std::thread sleeper([&] {
        sleeperId = GetCurrentThreadId();
        while (!sleeperStop)
            Sleep(5);
    });
    // Windows never hands out 0 as a thread id, so a nonzero value proves that the thread has
    // started and that its id can be opened.
    while (!spinnerId || !sleeperId)
        Sleep(1);
    // Kernel and user time are each counted in whole steps, so a reading
    // lags the truth by less than two steps.
    HANDLE self = GetCurrentThread();
    const double step = clockStep([self] { return threadTime(self); });
    // The floor of 1e-7 s is the 100 ns unit in which thread times are expressed; the error cannot
    // be taken as finer than that.
    const double readError = 2 * qMax(step, 1e-7);
    HANDLE spin = OpenThread(THREAD_QUERY_INFORMATION, FALSE, spinnerId);
    HANDLE sleep = OpenThread(THREAD_QUERY_INFORMATION, FALSE, sleeperId);
    QVERIFY(spin && sleep);

    const quint32 windowMs = 1000;
    // Thread times and counter are read just outside the reader's call, before and after, so this
    // outer window encloses the one the reader measures. That is what makes the allowed range
    // below hold.
    const quint64 spin0 = threadTime(spin), sleep0 = threadTime(sleep);
    const qint64 c0 = counterNow();
    const QMap<quint32, quint64> usage = threadCpuUsage(windowMs);
    const qint64 c1 = counterNow();
    const quint64 spin1 = threadTime(spin), sleep1 = threadTime(sleep);
    // The threads are stopped and joined before the checks that follow. A failed check returns
    // from the test at once, and destroying a std::thread that is still joinable ends the whole
    // program.
    stop = true;
    sleeperStop = true;
    spinner.join();
    sleeper.join();
    CloseHandle(spin);
    CloseHandle(sleep);

    const double elapsed = counterSeconds(c1 - c0);
    // The reader sleeps for its window; the system's timer may end a sleep
    // up to one of its own steps early.
    const double window = windowMs / 1000.0 - 0.016;
    // Thread times are in units of 100 ns, so dividing by 1e7 gives seconds, the unit of elapsed.
    const Accounted spinning{double(spin1 - spin0) / 1e7, elapsed};
    const Accounted sleeping{double(sleep1 - sleep0) / 1e7, elapsed};
    // The range is the percentage the reader may show, given the accounted time, the shortest
    // window it may have had and the error of a clock reading.
    const QPair<double, double> spinRange = allowedRange(spinning, window, readError);
    const QPair<double, double> sleepRange = allowedRange(sleeping, window, readError);
    QVERIFY(usage.contains(spinnerId));
    QVERIFY(usage.contains(sleeperId));
    const double spinRead = double(usage.value(spinnerId)), sleepRead = double(usage.value(sleeperId));
    const QString figures = QStringLiteral("clock step %1 ms; outer window %2 ms; spinner read %3 %, accounted "
                                           "%4 ms (allowed %5..%6); sleeper read %7 %, accounted %8 ms (allowed %9..%10)")
                                .arg(step * 1e3, 0, 'f', 3).arg(elapsed * 1e3, 0, 'f', 1).arg(spinRead)
                                .arg(spinning.used * 1e3, 0, 'f', 1).arg(spinRange.first, 0, 'f', 1)
                                .arg(spinRange.second, 0, 'f', 1).arg(sleepRead)
                                .arg(sleeping.used * 1e3, 0, 'f', 1).arg(sleepRange.first, 0, 'f', 1)
                                .arg(sleepRange.second, 0, 'f', 1);
    qInfo("%s", qPrintable(figures));
    // The reader truncates to a whole percent.
    QVERIFY2(spinRead >= std::floor(spinRange.first) && spinRead <= std::ceil(spinRange.second), qPrintable(figures));
    QVERIFY2(sleepRead >= std::floor(sleepRange.first) && sleepRead <= std::ceil(sleepRange.second), qPrintable(figures));
    // Spinning reads far above sleeping, in the reader's figures and in the
    // system's accounting alike (a percent is at least one step of the
    // thread clock over this window where that clock is coarse).
    QVERIFY2(spinRead >= 3 * qMax(sleepRead, 1.0), qPrintable(figures));
    QVERIFY2(spinning.used >= 3 * qMax(sleeping.used, step), qPrintable(figures));
}

void MonitorPropertiesTest::committedMemoryRaisesPrivateBytes()
{
    KProcessMetrics metrics(GetCurrentProcessId());
    const quint32 before = metrics.value(MetricMemPrivateBytes).toUInt();
    // 64 shifted left by 20 bits is 64 MiB.
    const SIZE_T bytes = SIZE_T(64) << 20;
    void *block = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    QVERIFY(block);
    // Writing to the block makes its pages resident as well as committed, so the memory is really
    // in use when the second reading is taken.
    memset(block, 1, bytes);
    const quint32 after = metrics.value(MetricMemPrivateBytes).toUInt();
    // The block is released before the check, so that a failure does not leave it allocated for
    // the tests after this one.
    VirtualFree(block, 0, MEM_RELEASE);
    // An increase of exactly 64 MiB also reads as 64 after both values are rounded down. The
    // allowance from 63 to 66 covers what the rest of the process frees or commits between the
    // readings.
    QVERIFY2(after >= before + 63 && after <= before + 66,
             qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
}

void MonitorPropertiesTest::memoryStatusReportsToRuntime()
{
    TestEnv env;
    // The text is four unsigned numbers separated by commas, the first of them a percentage.
    const QStringList parts = memoryStatusText().split(QLatin1Char(','));
    QCOMPARE(parts.size(), 4);
    for (const QString &part : parts) {
        bool ok = false;
        part.toUInt(&ok);
        QVERIFY2(ok, qPrintable(part));
    }
    QVERIFY(parts[0].toUInt() <= 100);
    JournalReader journal(env.journalDir());
    // Building the text has a side effect: it reports the private usage to the runtime, exactly
    // once per call. The journal in the test environment is where that call becomes visible.
    const QList<QJsonObject> usage = journal.records(QStringLiteral("lumo"), QStringLiteral("setPrivateUsage"));
    QCOMPARE(usage.size(), 1);
    QVERIFY(usage[0].value("args").toObject().value("bytes").toDouble() > 0);
}

void MonitorPropertiesTest::privateSampleReportsOnlyForSomeApplications_data()
{
    QTest::addColumn<QString>("application");
    QTest::addColumn<int>("reports");
    QTest::newRow("zyncalc") << "zyncalc" << 1;
    // The mixed case shows that the application name is compared without regard to case. The next
    // row shows that "zyn", although it begins both names, is not enough.
    QTest::newRow("ZynShow") << "ZynShow" << 1;
    QTest::newRow("zyn") << "zyn" << 0;
    QTest::newRow("pictor") << "pictor" << 0;
}

// The runtime hears of the memory use at every private-memory sample only in
// the spreadsheet and presentation applications.
void MonitorPropertiesTest::privateSampleReportsOnlyForSomeApplications()
{
    QFETCH(QString, application);
    QFETCH(int, reports);
    TestEnv env;
    const QString previous = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(application);
    KProcessMetrics metrics(GetCurrentProcessId());
    // The old name is back before the first sample is taken, yet the reports are still expected.
    // The object therefore has to settle which application it serves when it is constructed, not
    // at each sample.
    QCoreApplication::setApplicationName(previous);
    QVERIFY(metrics.value(MetricMemPrivateBytes).toUInt() > 0);
    JournalReader journal(env.journalDir());
    QCOMPARE(journal.records(QStringLiteral("lumo"), QStringLiteral("setPrivateUsage")).size(), reports);
}

// The guiless main creates a QCoreApplication, which is enough for the application name these
// tests set.
QTEST_GUILESS_MAIN(MonitorPropertiesTest)
#include "tst_monitorproperties.moc"
