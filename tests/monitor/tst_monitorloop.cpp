// The loop's decisions pass by pass: the responsiveness probe over scripted
// hangs, the property sampler over scripted values, and the bounds the loop
// reads when it starts. No window, clock or registry is involved.
#include "monitor/probe.h"

#include <QtTest>
#include <QUuid>

#include "monitor/properties.h"
#include "monitor/overlimit.h"
#include "monitor/sampling.h"
#include "monitor/timing.h"
#include "monitorfixtures.h"

namespace {

// Both ends are inclusive: {1, 37} still hangs at pass 37, and pass 38 is the first one that
// answers.
struct PassRange {
    int first;
    int last;
};

// A user-interface thread that is hung during the given passes. The stack
// is either stuck at one place (captures compare equal) or moving.
class ScriptedUiThread : public KProbeWorld
{
public:
    // Ranges may leave gaps, which is how one script holds several hangs. An empty list is a
    // thread that never hangs.
    QList<PassRange> hung;
    // Takes effect only once a capture has been stored, so the first comparison of a hang finds no
    // match even when this is true.
    bool stackStuck = true;
    bool captureWorks = true;

    // The test's loop sets this before each call to the probe and starts at 1, which keeps it in
    // step with the probe's own count. The start passes in hangStarts rely on that: 31 there is
    // also pass 31 of the script.
    int pass = 0;
    QStringList events;  // "type@hangSeconds", "+" when the event carries the identifier of the one before
    QStringList logs;
    int scans = 0;
    int nullMessages = 0;
    // Counts questions put to the window after its hang was reported. The tests expect 0, because
    // a reported hang must be followed without further messages to the window.
    int nullMessagesWhileActive = 0;
    int captures = 0;
    int recoveriesPosted = 0;
    // Set this before the first pass: the window question and the event handler both read the
    // probe's current hang through it.
    const KResponsivenessProbe *probe = nullptr;
    QStringList traceIds; // of every event, in order
    QList<int> hangStarts; // the probe's pass that found the hang, at every event

    bool hungNow() const
    {
        for (const PassRange &r : hung) {
            if (pass >= r.first && pass <= r.last)
                return true;
        }
        return false;
    }

    bool scanFindsHungWindow() override
    {
        // Every scan is counted, including those that find nothing, so the scan rhythm can be
        // tested on a thread that never hangs.
        ++scans;
        m_tracked = hungNow();
        return m_tracked;
    }
    bool trackedWindowAnswers() override
    {
        // QVERIFY2 leaves its function with a plain return, which a method returning bool can't
        // compile. The lambda gives it a void function to leave. A failure is recorded against the
        // test, but the method itself carries on.
        [&] { QVERIFY2(m_tracked, "WM_NULL without a tracked window"); }();
        ++nullMessages;
        if (probe->hang().reported())
            ++nullMessagesWhileActive;
        return !hungNow();
    }
    bool captureStack() override
    {
        // Counts attempts, not successes, so a failing capture still shows up in the total. The
        // outcome is kept because storeCapture depends on it.
        ++captures;
        m_captureOk = captureWorks;
        return m_captureOk;
    }
    // Needs a stored capture as well as a stuck stack. Without the first condition a hang would be
    // reported on its first tracking pass, with nothing to compare against.
    bool stackUnchanged() override { return m_stored && stackStuck; }
    // Storing after a failed capture leaves nothing stored, so a later comparison can't match by
    // accident.
    void storeCapture() override { m_stored = m_captureOk; }
    bool trackedWindowHung() override { return hungNow(); }
    void markStackResultEmpty() override { m_stored = false; }
    void sendResponseEvent(int hangSeconds, ResponseType type, const QString &traceId) override
    {
        // The identifier must parse as a non-null UUID. The check sits in a lambda for the same
        // reason as the one in trackedWindowAnswers, and the event is recorded even when it fails.
        [&] { QVERIFY2(!QUuid(traceId).isNull(), qPrintable(traceId)); }();
        // Compares with the previous event only. The first event of a run therefore has no "+",
        // and neither does the first event of a new hang, since its identifier differs.
        const bool sameHang = !traceIds.isEmpty() && traceIds.last() == traceId;
        events << QStringLiteral("%1@%2%3").arg(int(type)).arg(hangSeconds).arg(sameHang ? "+" : "");
        traceIds << traceId;
        // Read while the event is being sent. The expected lists hold the start pass for recovery
        // events too, so the probe has to send the recovery before it clears the hang.
        hangStarts << probe->hang().startPass;
    }
    void logLine(const QString &text) override { logs << text; }
    void postRecoveryNotification() override { ++recoveriesPosted; }
    void forgetTrackedWindow() override { m_tracked = false; }

private:
    bool m_tracked = false;
    bool m_captureOk = false;
    bool m_stored = false;
};

QString detected(int s) { return QStringLiteral("ResponseTimeout Detected, time: %1").arg(s); }
QString recovered(int s) { return QStringLiteral("ResponseTimeout Recovered, time: %1").arg(s); }

// Property values scripted per pass, over the real property arithmetic.
class ScriptedProcess : public KSamplerWorld
{
public:
    // Carries state between passes: an evaluation marks properties as over and raises their limits
    // here, and later samples are judged against the raised limits.
    QList<MonitoredProperty> properties;
    // Must be assigned before the first sample, since calling an empty std::function throws.
    std::function<quint64(int pass, const MonitoredProperty &)> valueAt;
    bool restartAllowed = false;

    int pass = 0;
    QList<int> samplePasses;
    QList<int> accumulatingPasses;
    QStringList lines;
    QList<int> evaluationPasses;
    QStringList confirmations; // "pass:postAction"

    bool sampleAll(bool accumulate) override
    {
        samplePasses << pass;
        if (accumulate)
            accumulatingPasses << pass;
        // The scripted value replaces only the reading. Summing and comparison with the limit run
        // in the real function, and its result is what tells the sampler that a property is over.
        return sampleProperties(properties, accumulate,
                                [this](const MonitoredProperty &p) { return valueAt(pass, p); });
    }
    void logSampleLine() override { lines << sampleLine(properties); }
    bool evaluateAverages() override
    {
        evaluationPasses << pass;
        return evaluatePropertyAverages(properties);
    }
    void confirmOverLimit() override
    {
        // Records the pass with the action, for example "67:reportonly". Properties from
        // makeProperty aren't terminable by default, so restartAllowed has no influence unless a
        // test marks one.
        confirmations << QStringLiteral("%1:%2").arg(pass).arg(
            choosePostAction(properties, [this] { return restartAllowed; }));
    }
};

// The name comes from the id, so the sample line shows the real metric name. With step 0 a raised
// limit equals the average itself: an average of 6000 gives a limit of 6000, and a steady 6000 is
// then no longer over.
MonitoredProperty makeProperty(MetricId id, qint64 limit, qint64 step = 0, bool terminable = false)
{
    MonitoredProperty p;
    p.name = metricName(id);
    p.id = id;
    p.limit = limit;
    p.step = step;
    p.terminable = terminable;
    return p;
}

// The last value is included when the steps land on it: everyFrom(35, 4, 67) gives the nine passes
// 35, 39, ... 67. A last below first gives an empty list. The step must be positive, or the loop
// doesn't end.
QList<int> everyFrom(int first, int step, int last)
{
    QList<int> passes;
    for (int p = first; p <= last; p += step)
        passes << p;
    return passes;
}

using monitorfixtures::lookupIn;
using monitorfixtures::optionsFrom;

} // namespace

// Needed to carry the type, and QList of it, through QTest::addColumn and QFETCH. The macro
// specializes a Qt template and so has to stand at global scope, after the unnamed namespace has
// closed.
Q_DECLARE_METATYPE(PassRange)
Q_DECLARE_METATYPE(MonitoredProperty)

class MonitorLoopTest : public QObject
{
    Q_OBJECT
private slots:
    void probeHangs_data();
    void probeHangs();
    void probeScansOnlyEveryScanInterval();
    void probeStuckStackReportsOnceAndLeavesWindowAlone();
    void probeMovingStackSendsNoHighFrequencyEvent();
    void probeFailedCaptureSkipsComparison();
    void probeSecondHangStartsFreshTrace();

    void samplerPasses_data();
    void samplerPasses();
    void samplerLineListsEveryPropertyInOrder();
    void samplerZeroLimitMarkedOnlyInAnotherPropertysPhase();

    void postAction_data();
    void postAction();

    void startBounds_data();
    void startBounds();
    void memoryLogApplications_data();
    void memoryLogApplications();
    void memoryLinePasses();
};

// Defaults: scan every 30 ticks (first at pass 31), re-check every 2 ticks,
// response timeout 6, detection timeout 16.
void MonitorLoopTest::probeHangs_data()
{
    QTest::addColumn<int>("recheckInterval");
    QTest::addColumn<bool>("highFreq");
    QTest::addColumn<QList<PassRange>>("hung");
    QTest::addColumn<int>("passes");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("logs");
    QTest::addColumn<int>("recoveries");

    // Found at the scan of pass 31; re-checks at hang seconds 2, 4, 6 ...
    QTest::newRow("long hang, then recovery") << 2 << false << QList<PassRange>{{1, 47}} << 60
        << QStringList{"2@6", "1@16+", "0@18+"}
        << QStringList{detected(6), detected(8), detected(10), detected(12), detected(14), detected(16), recovered(18)}
        << 1;
    // Hang seconds are the pass minus the pass of the scan that found it. Pass 37 is second 6 and
    // still hangs; the window answers from pass 38, but that is noticed only at second 8, pass 39.
    QTest::newRow("hang up to 6, recovery at the next re-check") << 2 << false << QList<PassRange>{{1, 37}} << 45
        << QStringList{"2@6", "0@8+"} << QStringList{detected(6), recovered(8)} << 1;
    // The window is still hung at second 2 (pass 33) and answers at second 4 (pass 35). That is
    // below the response timeout of 6, so the hang is dropped without event, log line or
    // notification.
    QTest::newRow("hang ending before the response timeout") << 2 << false << QList<PassRange>{{1, 34}} << 45
        << QStringList{} << QStringList{} << 0;
    // Pass 80 is hang second 49, so the last re-check falls on second 48. Each timeout event is
    // sent once, while the log line repeats at every re-check from second 6 on.
    QTest::newRow("hang still going on") << 2 << false << QList<PassRange>{{1, 1000}} << 80
        << QStringList{"2@6", "1@16+"}
        << [] { QStringList l; for (int s = 6; s <= 48; s += 2) l << detected(s); return l; }() << 0;
    // A re-check every tick leaves the spans [6, 6) and [16, 16) empty.
    QTest::newRow("re-check interval 0: recovery only") << 0 << false << QList<PassRange>{{1, 40}} << 50
        << QStringList{"0@10"}
        << QStringList{detected(6), detected(7), detected(8), detected(9), recovered(10)} << 1;
    // Re-checks fall on seconds 3, 6, 9 and so on. Second 15 is still below 16, so event 1 waits
    // until 18, inside its span [16, 19). The window answers from pass 61, which is second 30.
    QTest::newRow("re-check interval 3") << 3 << false << QList<PassRange>{{1, 60}} << 70
        << QStringList{"2@6", "1@18+", "0@30+"}
        << QStringList{detected(6), detected(9), detected(12), detected(15), detected(18), detected(21),
                       detected(24), detected(27), recovered(30)}
        << 1;
    // The hang begins one pass after the scan of pass 31 and is over before the next scan at pass
    // 61, so the probe never sees it.
    QTest::newRow("not hung at the scan") << 2 << false << QList<PassRange>{{32, 50}} << 60
        << QStringList{} << QStringList{} << 0;
    // High-frequency detection on, stack stuck: event 3 at hang second 1.
    QTest::newRow("high frequency, long hang") << 2 << true << QList<PassRange>{{1, 47}} << 60
        << QStringList{"3@1", "2@6+", "1@16+", "0@18+"}
        << QStringList{detected(6), detected(8), detected(10), detected(12), detected(14), detected(16), recovered(18)}
        << 1;
}

void MonitorLoopTest::probeHangs()
{
    QFETCH(int, recheckInterval);
    QFETCH(bool, highFreq);
    QFETCH(QList<PassRange>, hung);
    QFETCH(int, passes);
    QFETCH(QStringList, events);
    QFETCH(QStringList, logs);
    QFETCH(int, recoveries);

    ProbeConfig config;
    config.recheckInterval = recheckInterval;
    config.highFreqDetection = highFreq;
    KResponsivenessProbe probe(config);
    ScriptedUiThread ui;
    ui.hung = hung;
    ui.probe = &probe;
    for (ui.pass = 1; ui.pass <= passes; ++ui.pass)
        probe.pass(ui);

    QCOMPARE(ui.events, events);
    QCOMPARE(ui.logs, logs);
    QCOMPARE(ui.recoveriesPosted, recoveries);
    // With high-frequency detection off, the hang is followed through the hung check alone: no
    // message is sent to the window and no stack is captured.
    if (!highFreq) {
        QCOMPARE(ui.nullMessages, 0);
        QCOMPARE(ui.captures, 0);
    }
    // In these rows nothing hangs after the recovery, so the probe must be back in its idle state,
    // with the seconds at 0 and nothing left over for a later hang.
    if (recoveries > 0) {
        QVERIFY(!probe.tracking());
        QVERIFY(!probe.hang().reported());
        QCOMPARE(probe.hangSeconds(), 0);
    }
}

void MonitorLoopTest::probeScansOnlyEveryScanInterval()
{
    ProbeConfig config; // scan interval 30
    KResponsivenessProbe probe(config);
    ScriptedUiThread ui;
    ui.probe = &probe;
    QList<int> scanPasses;
    for (ui.pass = 1; ui.pass <= 100; ++ui.pass) {
        const int before = ui.scans;
        probe.pass(ui);
        if (ui.scans != before)
            scanPasses << ui.pass;
    }
    QCOMPARE(scanPasses, (QList<int>{31, 61, 91}));
    QVERIFY(!probe.tracking());
}

// The first tracking pass stores a capture, the second finds it unchanged
// and reports; from then on this hang gets no further WM_NULL.
void MonitorLoopTest::probeStuckStackReportsOnceAndLeavesWindowAlone()
{
    ProbeConfig config;
    KResponsivenessProbe probe(config);
    ScriptedUiThread ui;
    ui.hung = {{1, 200}};
    ui.probe = &probe;
    for (ui.pass = 1; ui.pass <= 120; ++ui.pass)
        probe.pass(ui);

    QCOMPARE(ui.events.filter(QStringLiteral("3@")), QStringList{QStringLiteral("3@1")});
    QCOMPARE(ui.events.first(), QStringLiteral("3@1"));
    // The two questions belong to passes 31 and 32, hang seconds 0 and 1. The scan pass already
    // counts as a tracking pass, which is why the report comes at second 1. The remaining 88
    // passes add none.
    QCOMPARE(ui.nullMessages, 2);
    QCOMPARE(ui.nullMessagesWhileActive, 0);
    QCOMPARE(ui.captures, 2);
    QVERIFY(probe.hang().reported());
}

void MonitorLoopTest::probeMovingStackSendsNoHighFrequencyEvent()
{
    ProbeConfig config;
    KResponsivenessProbe probe(config);
    ScriptedUiThread ui;
    ui.hung = {{1, 47}};
    ui.stackStuck = false;
    ui.probe = &probe;
    for (ui.pass = 1; ui.pass <= 60; ++ui.pass)
        probe.pass(ui);

    QCOMPARE(ui.events, (QStringList{"2@6", "1@16+", "0@18+"}));
    // Every tracking pass until event 2 asks the window; none after it.
    QCOMPARE(ui.nullMessages, 6);
    // Event 2 marks the hang as reported too, so the questions stop even though no high-frequency
    // event was sent. The six counted above are hang seconds 0 to 5.
    QCOMPARE(ui.nullMessagesWhileActive, 0);
}

void MonitorLoopTest::probeFailedCaptureSkipsComparison()
{
    ProbeConfig config;
    KResponsivenessProbe probe(config);
    ScriptedUiThread ui;
    ui.hung = {{1, 47}};
    ui.captureWorks = false;
    ui.probe = &probe;
    for (ui.pass = 1; ui.pass <= 60; ++ui.pass)
        probe.pass(ui);

    QCOMPARE(ui.events, (QStringList{"2@6", "1@16+", "0@18+"}));
    // A failed capture is tried again on each tracking pass, seconds 0 to 5, and ends with event
    // 2. The timeout events don't depend on captures and come out as with a moving stack.
    QCOMPARE(ui.captures, 6);
}

void MonitorLoopTest::probeSecondHangStartsFreshTrace()
{
    ProbeConfig config;
    config.highFreqDetection = false;
    KResponsivenessProbe probe(config);
    ScriptedUiThread ui;
    // Recovered at pass 41 (hang seconds 10); the next scan, 30 ticks later,
    // finds the second hang and its first event is not marked active.
    ui.hung = {{1, 40}, {60, 90}};
    ui.probe = &probe;
    for (ui.pass = 1; ui.pass <= 100; ++ui.pass)
        probe.pass(ui);

    // The second hang begins at pass 60 but is counted from the scan at pass 71, so its first
    // event again says 6 seconds, at pass 77. The window answers from pass 91, which is second 20.
    QCOMPARE(ui.events, (QStringList{"2@6", "0@10+", "2@6", "1@16+", "0@20+"}));
    QCOMPARE(ui.recoveriesPosted, 2);
    // One identifier per hang, handed unchanged to each of its events.
    QCOMPARE(ui.traceIds.toSet().size(), 2);
    QCOMPARE(ui.traceIds[1], ui.traceIds[0]);
    // A reused identifier would merge two separate hangs into one trace.
    QVERIFY(ui.traceIds[2] != ui.traceIds[0]);
    QCOMPARE(ui.traceIds[3], ui.traceIds[2]);
    QCOMPARE(ui.traceIds[4], ui.traceIds[2]);
    // Found at the scans of passes 31 and 71.
    QCOMPARE(ui.hangStarts, (QList<int>{31, 31, 71, 71, 71}));
    QVERIFY(!probe.hang().reported());
}

void MonitorLoopTest::samplerPasses_data()
{
    QTest::addColumn<int>("normal");
    QTest::addColumn<int>("high");
    QTest::addColumn<int>("avgTimes");
    QTest::addColumn<int>("overFrom");  // pass from which HANDLE_COUNT reads 6000 (limit 5000), else 100
    QTest::addColumn<int>("overUntil");
    QTest::addColumn<int>("passes");
    QTest::addColumn<QList<int>>("samples");
    QTest::addColumn<QList<int>>("evaluations");
    QTest::addColumn<QStringList>("confirmations");
    QTest::addColumn<QList<int>>("averaged");

    // The range 0 to -1 is empty, so each value is 100. An interval of 30 gives samples 31 ticks
    // apart, because 30 full ticks pass between two of them.
    QTest::newRow("never over: every 31 ticks") << 30 << 3 << 10 << 0 << -1 << 100
        << QList<int>{31, 62, 93} << QList<int>{} << QStringList{} << QList<int>{};
    // The phase: the starting sample, then nine high-rate samples 4 ticks
    // apart; the next normal sample 30 ticks after the evaluation. The limit
    // rose to the average, so the same level starts no second phase.
    QTest::newRow("sustained over") << 30 << 3 << 10 << 1 << 1000 << 130
        << (QList<int>{31} + everyFrom(35, 4, 67) + QList<int>{97, 128})
        << QList<int>{67} << QStringList{"67:reportonly"} << everyFrom(35, 4, 67);
    // The sample at pass 31 starts the phase, but the nine that follow all read 100. Their average
    // is below 5000, so the evaluation at 67 confirms nothing and the limit stays as it was.
    QTest::newRow("spike at one sample only") << 30 << 3 << 10 << 31 << 31 << 100
        << (QList<int>{31} + everyFrom(35, 4, 67) + QList<int>{97})
        << QList<int>{67} << QStringList{} << everyFrom(35, 4, 67);
    // The starting sample already completes a count of 1, so it is evaluated at once. With nothing
    // averaged no property is marked and the limit stays at 5000, so the samples at 61 and 91 are
    // over again and repeat this.
    QTest::newRow("avgtimes 1: nothing averaged") << 30 << 3 << 1 << 1 << 1000 << 100
        << QList<int>{31, 61, 91} << QList<int>{31, 61, 91} << QStringList{} << QList<int>{};
    // The starting sample counts towards avgtimes although it isn't averaged: 31 starts the phase,
    // and 35 and 39 complete the three.
    QTest::newRow("avgtimes 3") << 30 << 3 << 3 << 1 << 1000 << 45
        << QList<int>{31, 35, 39} << QList<int>{39} << QStringList{"39:reportonly"} << QList<int>{35, 39};
    // A high interval of 5 puts the second sample 6 ticks after the first, at 13, where it is
    // evaluated. The next normal sample follows 6 ticks later at 19, and then the usual 7 apply,
    // giving 26.
    QTest::newRow("normal 6 ticks, high 5") << 6 << 5 << 2 << 1 << 1000 << 30
        << QList<int>{7, 13, 19, 26} << QList<int>{13} << QStringList{"13:reportonly"} << QList<int>{13};
    // 5500 and 5000 ms are both 5 ticks: the normal rate stays normal, with
    // nothing averaged or evaluated until a sample is over.
    QTest::newRow("equal tick counts, never over") << 5 << 5 << 10 << 0 << -1 << 40
        << QList<int>{6, 12, 18, 24, 30, 36} << QList<int>{} << QStringList{} << QList<int>{};
    // Pass 6 reads 100 and pass 12 starts the phase. Passes 18 and 24 are averaged and evaluated
    // at 24. The sample after an evaluation comes one tick early, at 29, and the rhythm of 6
    // resumes with 35.
    QTest::newRow("equal tick counts, over") << 5 << 5 << 3 << 12 << 1000 << 40
        << QList<int>{6, 12, 18, 24, 29, 35} << QList<int>{24} << QStringList{"24:reportonly"} << QList<int>{18, 24};
}

void MonitorLoopTest::samplerPasses()
{
    QFETCH(int, normal);
    QFETCH(int, high);
    QFETCH(int, avgTimes);
    QFETCH(int, overFrom);
    QFETCH(int, overUntil);
    QFETCH(int, passes);
    QFETCH(QList<int>, samples);
    QFETCH(QList<int>, evaluations);
    QFETCH(QStringList, confirmations);
    QFETCH(QList<int>, averaged);

    KPropertySampler sampler({normal, high, avgTimes});
    ScriptedProcess process;
    process.properties = {makeProperty(MetricHandleCount, 5000)};
    // The bounds are captured by reference and both are inclusive, so equal bounds make a spike of
    // a single pass.
    process.valueAt = [&](int pass, const MonitoredProperty &) -> quint64 {
        return pass >= overFrom && pass <= overUntil ? 6000 : 100;
    };
    for (process.pass = 1; process.pass <= passes; ++process.pass)
        sampler.pass(process);

    QCOMPARE(process.samplePasses, samples);
    QCOMPARE(process.evaluationPasses, evaluations);
    QCOMPARE(process.confirmations, confirmations);
    // Only high-rate samples are averaged; the one that starts a phase is not.
    QCOMPARE(process.accumulatingPasses, averaged);
}

void MonitorLoopTest::samplerLineListsEveryPropertyInOrder()
{
    KPropertySampler sampler({30, 3, 10});
    ScriptedProcess process;
    process.properties = {makeProperty(MetricCpuUsage, 0), makeProperty(MetricHandleCount, 1000)};
    process.valueAt = [](int, const MonitoredProperty &p) -> quint64 {
        return p.id == MetricCpuUsage ? 12 : 2048;
    };
    for (process.pass = 1; process.pass <= 31; ++process.pass)
        sampler.pass(process);
    QCOMPARE(process.lines, QStringList{QStringLiteral("/CPU_USAGE=12 /HANDLE_COUNT=2048")});
    // 2048 is above the limit of 1000, so the first sample has already switched the rate. The CPU
    // limit of 0 plays no part in that.
    QVERIFY(sampler.highRate());
}

// CPU_USAGE with limit 0 never starts a phase; in a phase HANDLE_COUNT
// started, its average 7 marks it over and its limit becomes 7 + step.
void MonitorLoopTest::samplerZeroLimitMarkedOnlyInAnotherPropertysPhase()
{
    KPropertySampler sampler({30, 3, 10});
    ScriptedProcess process;
    process.properties = {makeProperty(MetricCpuUsage, 0, 3), makeProperty(MetricHandleCount, 5000)};
    // Beyond the last pass of the first loop, so the handle count stays low there. The lambda
    // holds a reference, so the later assignment takes effect without a new script.
    int handleOverFrom = 1000;
    process.valueAt = [&](int pass, const MonitoredProperty &p) -> quint64 {
        if (p.id == MetricCpuUsage)
            return 7;
        return pass >= handleOverFrom ? 6000 : 100;
    };
    for (process.pass = 1; process.pass <= 100; ++process.pass)
        sampler.pass(process);
    // CPU_USAGE reads 7 against a limit of 0 at passes 31, 62 and 93, and still none of them
    // starts a phase.
    QCOMPARE(process.evaluationPasses, QList<int>{});
    QVERIFY(!sampler.highRate());

    handleOverFrom = 101;
    // Continues from pass 101 with the same sampler and no reset. The next normal sample is at 124
    // and starts the phase; nine high-rate samples from 128, 4 ticks apart, end at 160. A shorter
    // loop would stop before the evaluation.
    for (; process.pass <= 160; ++process.pass)
        sampler.pass(process);
    QCOMPARE(process.confirmations.size(), 1);
    QVERIFY(process.properties[0].overLimit);
    QCOMPARE(process.properties[0].limit, qint64(10));
    QVERIFY(process.properties[1].overLimit);
    // The nine averaged samples all read 6000 and the step is 0, so the limit becomes exactly
    // 6000.
    QCOMPARE(process.properties[1].limit, qint64(6000));
}

void MonitorLoopTest::postAction_data()
{
    QTest::addColumn<QList<MonitoredProperty>>("properties");
    QTest::addColumn<bool>("restartAllowed");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("restartQuestions");

    // Sets the over mark directly, so the choice of action is tested without sampling. The limit
    // of 100 is only filler here.
    auto marked = [](MetricId id, bool over, bool terminable) {
        MonitoredProperty p = makeProperty(id, 100, 0, terminable);
        p.overLimit = over;
        return p;
    };
    QTest::newRow("terminable over, quota left") << QList<MonitoredProperty>{marked(MetricHandleCount, true, true)}
        << true << "restart" << 1;
    QTest::newRow("terminable over, no quota") << QList<MonitoredProperty>{marked(MetricHandleCount, true, true)}
        << false << "kill" << 1;
    QTest::newRow("over but not terminable") << QList<MonitoredProperty>{marked(MetricHandleCount, true, false)}
        << true << "reportonly" << 0;
    // One property has to be both over and terminable. Here each has one half of the condition,
    // which must not add up to a restart.
    QTest::newRow("terminable but not over")
        << QList<MonitoredProperty>{marked(MetricHandleCount, false, true), marked(MetricGdiCount, true, false)}
        << true << "reportonly" << 0;
    QTest::newRow("a later terminable property decides")
        << QList<MonitoredProperty>{marked(MetricCpuUsage, true, false), marked(MetricGdiCount, true, true)}
        << false << "kill" << 1;
}

void MonitorLoopTest::postAction()
{
    QFETCH(QList<MonitoredProperty>, properties);
    QFETCH(bool, restartAllowed);
    QFETCH(QString, action);
    QFETCH(int, restartQuestions);
    int asked = 0;
    // The callback counts its calls, because the restart quota may be asked about only when a
    // terminable property is over. The count is compared in a separate statement, after the call
    // has finished.
    QCOMPARE(choosePostAction(properties, [&] { ++asked; return restartAllowed; }), action);
    QCOMPARE(asked, restartQuestions);
}

void MonitorLoopTest::startBounds_data()
{
    QTest::addColumn<QVariantHash>("settings");
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("probe");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("expected");

    const QVariantHash none;
    // Builds a table with a single setting, so each row changes one value and leaves the others at
    // their defaults.
    auto s = [](const char *key, const QVariant &v) { return QVariantHash{{QString::fromLatin1(key), v}}; };

    QTest::newRow("normal interval default") << none << "" << false << "normal" << 30;
    QTest::newRow("high interval default") << none << "" << false << "high" << 3;
    QTest::newRow("avgtimes default") << none << "" << false << "avg" << 10;
    QTest::newRow("scan default") << none << "" << true << "scan" << 30;
    QTest::newRow("re-check default") << none << "" << true << "recheck" << 2;
    QTest::newRow("detection default") << none << "" << true << "detection" << 16;
    QTest::newRow("response default") << none << "" << true << "response" << 6;
    QTest::newRow("high frequency default") << none << "" << true << "highFreq" << 1;
    QTest::newRow("tolerance default") << none << "" << true << "tolerance" << 2;

    // A normal rate not above the high rate is replaced by the high rate plus 1000 ms: 5000
    // becomes 6000, 6 ticks. In the next row 2000 against 4000 becomes 5000, 5 ticks.
    const QVariantHash equalRates{{"sampleRate", 5000}, {"sampleRateHigh", 5000}};
    QTest::newRow("sampleRate 5000 = sampleRateHigh: 6 ticks") << equalRates << "" << false << "normal" << 6;
    QTest::newRow("sampleRate below sampleRateHigh") << QVariantHash{{"sampleRate", 2000}, {"sampleRateHigh", 4000}}
        << "" << false << "normal" << 5;
    QTest::newRow("5500 over 5000: same ticks as the high rate")
        << QVariantHash{{"sampleRate", 5500}, {"sampleRateHigh", 5000}} << "" << false << "normal" << 5;
    QTest::newRow("rates truncate") << s("sampleRate", 9999) << "" << false << "normal" << 9;
    QTest::newRow("samplerate option when sampleRate is 0") << s("sampleRate", 0) << "/samplerate=45000" << false
        << "normal" << 45;
    QTest::newRow("samplerate option ignored otherwise") << s("sampleRate", 20000) << "/SampleRate=45000" << false
        << "normal" << 20;
    // Neither source gives a usable number, so the rate is 0. That is not above the default high
    // rate of 3 ticks, and the result is one tick more, 4.
    QTest::newRow("samplerate option not a number") << s("sampleRate", 0) << "/samplerate=fast" << false
        << "normal" << 4;
    QTest::newRow("sampleRate text not a number") << s("sampleRate", "fast") << "" << false << "normal" << 4;

    // Values below 1 and text fall back to the default of 10, while 1 and 9 are kept. The
    // upper-case row shows that the case of the option name doesn't matter.
    QTest::newRow("avgtimes 0") << none << "/avgtimes=0" << false << "avg" << 10;
    QTest::newRow("avgtimes 1") << none << "/avgtimes=1" << false << "avg" << 1;
    QTest::newRow("avgtimes 9") << none << "/AVGTIMES=9" << false << "avg" << 9;
    QTest::newRow("avgtimes 10") << none << "/avgtimes=10" << false << "avg" << 10;
    QTest::newRow("avgtimes negative") << none << "/avgtimes=-3" << false << "avg" << 10;
    QTest::newRow("avgtimes not a number") << none << "/avgtimes=many" << false << "avg" << 10;

    // The option is consulted only when the setting is 0, and the result is then raised to at
    // least 5 ticks: 3000 ms gives 5, 12000 ms gives 12. A setting of 2000 is raised in the same
    // way.
    QTest::newRow("responseRate 0, PRESPONSE_TIME 3000: never below 5")
        << s("responseRate", 0) << "/PRESPONSE_TIME=3000" << true << "scan" << 5;
    QTest::newRow("responseRate 0, PRESPONSE_TIME 12000")
        << s("responseRate", 0) << "/presponse_time=12000" << true << "scan" << 12;
    QTest::newRow("responseRate 0 without the probe") << s("responseRate", 0) << "" << false << "scan" << 5;
    QTest::newRow("responseRate 2000") << s("responseRate", 2000) << "" << true << "scan" << 5;
    QTest::newRow("responseRate 8000") << s("responseRate", 8000) << "/PRESPONSE_TIME=3000" << true << "scan" << 8;

    QTest::newRow("detection from option when 0") << s("detectionTimeoutRate", 0) << "/DETECTION_TIMEOUT=20000"
        << true << "detection" << 20;
    // Unlike the scan interval, this timeout has no lower bound, so 0 stays 0.
    QTest::newRow("detection 0 without option") << s("detectionTimeoutRate", 0) << "" << true << "detection" << 0;
    QTest::newRow("response timeout from option when 0") << s("responseTimeoutRate", 0)
        << "/PRESPONSE_TIMEOUT=9000" << true << "response" << 9;
    // 500 ms truncates to 0 ticks, which the probe takes as a re-check on each tick.
    QTest::newRow("re-check 500: every tick") << s("responseRateHigh", 500) << "" << true << "recheck" << 0;
    QTest::newRow("re-check 2500") << s("responseRateHigh", 2500) << "" << true << "recheck" << 2;

    // The text forms "0" and "false" must switch detection off just like the number 0. Treating a
    // non-empty text as true would break both rows.
    QTest::newRow("highFreqDetEnabled \"0\"") << s("highFreqDetEnabled", "0") << "" << true << "highFreq" << 0;
    QTest::newRow("highFreqDetEnabled \"false\"") << s("highFreqDetEnabled", "false") << "" << true << "highFreq" << 0;
    QTest::newRow("highFreqDetEnabled 0") << s("highFreqDetEnabled", 0) << "" << true << "highFreq" << 0;
    QTest::newRow("highFreqDetEnabled 1") << s("highFreqDetEnabled", 1) << "" << true << "highFreq" << 1;

    QTest::newRow("stackCmpMaxOffset 0") << s("stackCmpMaxOffset", 0) << "" << true << "tolerance" << 0;
    QTest::newRow("stackCmpMaxOffset 4") << s("stackCmpMaxOffset", 4) << "" << true << "tolerance" << 4;
    // Offsets from 0 to 4 are accepted. A larger one is not cut down to 4 but replaced by the
    // default of 2, also when it arrives as text.
    QTest::newRow("stackCmpMaxOffset 5") << s("stackCmpMaxOffset", 5) << "" << true << "tolerance" << 2;
    QTest::newRow("stackCmpMaxOffset 9") << s("stackCmpMaxOffset", "9") << "" << true << "tolerance" << 2;
}

void MonitorLoopTest::startBounds()
{
    QFETCH(QVariantHash, settings);
    QFETCH(QString, options);
    QFETCH(bool, probe);
    QFETCH(QString, field);
    QFETCH(int, expected);

    const LoopTiming t = loopTiming(lookupIn(settings), optionsFrom(options), probe);
    // Flattens the nested result to integers so that one table can test each bound by name; the
    // flag becomes 1 or 0.
    const QHash<QString, int> fields{
        {"normal", t.sampler.normalInterval}, {"high", t.sampler.highInterval}, {"avg", t.sampler.avgTimes},
        {"scan", t.probe.scanInterval}, {"recheck", t.probe.recheckInterval}, {"detection", t.probe.detectionTimeout},
        {"response", t.probe.responseTimeout}, {"highFreq", t.probe.highFreqDetection ? 1 : 0},
        {"tolerance", int(t.stackTolerance)}};
    // QHash::value returns 0 for an unknown key, so a misspelt field would pass in the rows that
    // expect 0.
    QVERIFY(fields.contains(field));
    QCOMPARE(fields.value(field), expected);
}

void MonitorLoopTest::memoryLogApplications_data()
{
    QTest::addColumn<QString>("application");
    QTest::addColumn<bool>("logged");
    QTest::newRow("zyn") << "zyn" << true;
    QTest::newRow("ZynCalc") << "ZynCalc" << true;
    QTest::newRow("zynshow") << "zynshow" << true;
    // Begins with "zyn" but isn't logged, so a plain prefix match would be wrong. The row with
    // ".exe" shows that the extension isn't stripped either.
    QTest::newRow("zynoffice") << "zynoffice" << false;
    QTest::newRow("pictor") << "pictor" << false;
    QTest::newRow("zyn.exe") << "zyn.exe" << false;
}

void MonitorLoopTest::memoryLogApplications()
{
    QFETCH(QString, application);
    QFETCH(bool, logged);
    QCOMPARE(memoryLogWanted(application), logged);
}

void MonitorLoopTest::memoryLinePasses()
{
    QList<quint64> due;
    // Starts at 0 to show that tick 0 is not due although it is a multiple of 60. The end at 185
    // leaves room to catch a stray line just after 180.
    for (quint64 tick = 0; tick <= 185; ++tick) {
        if (memoryLineDue(tick))
            due << tick;
    }
    QCOMPARE(due, (QList<quint64>{60, 120, 180}));
}

// Creates a QCoreApplication rather than a GUI application, so the tests run without a display.
// The moc include after it is needed because the Q_OBJECT class is defined in a source file, not
// in a header.
QTEST_GUILESS_MAIN(MonitorLoopTest)
#include "tst_monitorloop.moc"
