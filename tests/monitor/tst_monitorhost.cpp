// The monitor loop end to end in a real process: the host application
// stand-in starts monitoring from its user-interface thread, then hangs,
// spins or commits memory as scripted, and the log lines the loop writes
// are read back from the journal in the order they happened.
#include "monitor/processperformancemonitor.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>

#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

#include <windows.h>

namespace {

const QString kDetected = QStringLiteral("ResponseTimeout Detected, time: ");
const QString kRecovered = QStringLiteral("ResponseTimeout Recovered, time: ");

void writeSettings(const QVariantMap &values)
{
    TestEnv::clearRegistry();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        TestEnv::setRegistryValue(pluginKeyPath(), it.key(), it.value());
}

QString acceptStep(const QString &ownArguments)
{
    return QStringLiteral("accept zyn.exe \"zyn!%1\"").arg(ownArguments);
}

// The host's steps and the monitor's log lines, in journal order: a step as
// ">step text", a log line as its message.
QStringList timeline(const JournalReader &journal)
{
    QStringList out;
    for (const QJsonObject &rec : journal.records()) {
        const QString src = rec.value(QStringLiteral("src")).toString();
        const QString call = rec.value(QStringLiteral("call")).toString();
        const QJsonObject args = rec.value(QStringLiteral("args")).toObject();
        if (src == QLatin1String("host") && call == QLatin1String("step"))
            out << QLatin1Char('>') + args.value(QStringLiteral("step")).toString();
        else if (src == QLatin1String("qmxlite") && call == QLatin1String("log"))
            out << args.value(QStringLiteral("message")).toString();
    }
    return out;
}

// Lines matching pattern after the first step starting with `from` (or from
// the beginning) up to the next step starting with `to` (or the end).
QStringList linesBetween(const QStringList &events, const QString &from, const QString &to, const QString &pattern)
{
    const QRegularExpression re(pattern);
    QStringList out;
    bool inside = from.isEmpty();
    bool done = false;
    for (const QString &e : events) {
        if (done)
            break;
        if (e.startsWith(QLatin1Char('>'))) {
            if (!inside && e.mid(1).startsWith(from))
                inside = true;
            else if (inside && !to.isEmpty() && e.mid(1).startsWith(to))
                done = true;
            continue;
        }
        if (inside && re.match(e).hasMatch())
            out << e;
    }
    return out;
}

int numberAfter(const QString &line, const QString &prefix)
{
    return line.mid(prefix.size()).toInt();
}

quint64 valueOf(const QString &sampleLine, const QString &name)
{
    const QRegularExpression re(QStringLiteral("/%1=(\\d+)").arg(name));
    return re.match(sampleLine).captured(1).toULongLong();
}

// One usage window of the library's threadCpuUsage, as the host recorded the
// system's answers: every thread's kernel+user time read before the window's
// two counter reads and after them.
struct AccountedWindow {
    qint64 begin = 0, end = 0;         // counter
    QMap<quint32, quint64> share;      // percent of the window, as the library must log it

    quint64 highest() const
    {
        quint64 h = 0;
        for (quint64 v : share)
            h = qMax(h, v);
        return h;
    }
    QStringList busyLines() const
    {
        QStringList out;
        for (auto it = share.constBegin(); it != share.constEnd(); ++it)
            if (it.value() > 95)
                out << QStringLiteral("/CPU_USAGE_THREAD:%1=%2").arg(it.key()).arg(it.value());
        return out;
    }
    bool inside(const QJsonArray &spans) const
    {
        for (const QJsonValue &span : spans) {
            const QJsonArray s = span.toArray();
            if (begin >= qint64(s[0].toDouble()) && end <= qint64(s[1].toDouble()))
                return true;
        }
        return false;
    }
};

// The windows in the order each thread of the library read them: a run of
// thread-time reads, two counter reads, and a run over the same threads.
QList<AccountedWindow> accountedWindows(const QJsonObject &accounting)
{
    const qint64 frequency = qint64(accounting.value("frequency").toDouble());
    QMap<quint32, QList<QJsonArray>> byCaller;
    for (const QJsonValue &v : accounting.value("reads").toArray())
        byCaller[quint32(v.toArray()[1].toDouble())] << v.toArray();
    QList<AccountedWindow> windows;
    for (const QList<QJsonArray> &reads : byCaller) {
        auto kind = [&](int i) { return i >= 0 && i < reads.size() ? reads[i][0].toString() : QString(); };
        for (int i = 0; i + 1 < reads.size(); ++i) {
            if (kind(i) != QLatin1String("Q") || kind(i + 1) != QLatin1String("Q"))
                continue;
            QMap<quint32, quint64> before, after;
            // A run ends where a thread comes round again: the reads after
            // one window and before the next follow each other unbroken.
            for (int j = i - 1; kind(j) == QLatin1String("T") && !before.contains(quint32(reads[j][2].toDouble())); --j)
                before.insert(quint32(reads[j][2].toDouble()), quint64(reads[j][3].toDouble()));
            for (int j = i + 2; kind(j) == QLatin1String("T") && !after.contains(quint32(reads[j][2].toDouble())); ++j)
                after.insert(quint32(reads[j][2].toDouble()), quint64(reads[j][3].toDouble()));
            if (before.isEmpty() || before.keys() != after.keys())
                continue;
            AccountedWindow w;
            w.begin = qint64(reads[i][3].toDouble());
            w.end = qint64(reads[i + 1][3].toDouble());
            // Microseconds as the counter and the 100 ns times give them.
            const qint64 ticks = w.end - w.begin;
            const qint64 elapsed = ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
            for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
                const qint64 used = qint64(after.value(it.key()) / 10) - qint64(it.value() / 10);
                const quint64 percent = elapsed > 0 && used > 0 ? quint64(used) * 100 / quint64(elapsed) : 0;
                w.share.insert(it.key(), qMin<quint64>(percent, 100));
            }
            windows << w;
        }
    }
    std::sort(windows.begin(), windows.end(),
              [](const AccountedWindow &a, const AccountedWindow &b) { return a.begin < b.begin; });
    return windows;
}

QString describe(const QList<AccountedWindow> &windows)
{
    QStringList out;
    for (const AccountedWindow &w : windows) {
        QStringList parts;
        for (auto it = w.share.constBegin(); it != w.share.constEnd(); ++it)
            parts << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
        out << QStringLiteral("%1..%2 %3").arg(w.begin).arg(w.end).arg(parts.join(' '));
    }
    return out.join('\n');
}

} // namespace


class MonitorHostTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { TestEnv::clearRegistry(); }
    void cleanupTestCase() { TestEnv::clearRegistry(); }

    void hangIsDetectedAndRecovered();
    void spinningUiThreadReadsItsAccountedShare();
    void committedMemoryShowsInSampleLine();
    void stopEndsLoopAfterCurrentPass();
    void termDuringMonitoringLetsThreadFinish();
    void inProcessStopWakesThePause();
    void memoryLineAfterSixtyPasses();
    void nothingToMonitorEndsTheThread();
    void transferWhileProbeWaitsOnSlowWindow();
    void stallLengthOfEachHang_data();
    void stallLengthOfEachHang();
};

// Scans every 5 ticks, re-checks every tick, response timeout 3 ticks: the
// "Detected" lines count the hang's seconds from 3 without a gap, and the
// recovery line follows with the next second once the window pumps again.
void MonitorHostTest::hangIsDetectedAndRecovered()
{
    TestEnv env;
    writeSettings({{"responseRate", 5000}, {"responseRateHigh", 1000}, {"responseTimeoutRate", 3000},
                   {"detectionTimeoutRate", 60000}, {"highFreqDetEnabled", 0}});
    HostProcess host(env);
    host.setScript({"pump 500", acceptStep("/PRESPONSE_TIME /qmxlog"), "pump 1500", "hang 16000", "pump 4000",
                    "quit"});
    QVERIFY(host.run(90000));

    const QStringList events = timeline(JournalReader(env.journalDir()));
    const QStringList detected = linesBetween(events, "hang", "", "^" + kDetected);
    const QStringList recovered = linesBetween(events, "hang", "", "^" + kRecovered);
    QVERIFY2(!detected.isEmpty(), qPrintable(events.join('\n')));
    QCOMPARE(recovered.size(), 1);
    for (int i = 0; i < detected.size(); ++i)
        QCOMPARE(numberAfter(detected[i], kDetected), 3 + i);
    const int hangSeconds = numberAfter(recovered[0], kRecovered);
    QCOMPARE(hangSeconds, 3 + detected.size());
    QVERIFY(hangSeconds <= 16);
    // Nothing of the kind before the hang began.
    QVERIFY(linesBetween(events, "", "hang", "^ResponseTimeout").isEmpty());
}

// The host spins its user-interface thread for 9 s while the library
// samples the per-thread maximum at the high rate. The host records what
// the system told the library (every thread's kernel+user time and the
// performance counter, as the library read them), so each window's share is
// known exactly: the logged figures must be those shares, whatever share of
// a core the machine left the spinning thread; and the spinning thread must
// read far above the sleeping ones in the same windows.
void MonitorHostTest::spinningUiThreadReadsItsAccountedShare()
{
    TestEnv env;
    writeSettings({{"sampleRate", 2000}, {"sampleRateHigh", 1000}});
    HostProcess host(env);
    // A limit of 1 % puts the sampler in its high-rate phase, which logs every
    // sample, at the first window the spinning thread gets any share in.
    host.setScript({"pump 500", "account", acceptStep("/CPU_USAGE_MAXPERTHREAD=1 /qmxlog"), "pump 3000",
                    "spin 9000", "pump 500", "accounting", "quit"});
    QVERIFY(host.run(90000));

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> started = journal.records(QStringLiteral("host"), QStringLiteral("started"));
    QCOMPARE(started.size(), 1);
    const quint32 uiThread = quint32(started[0].value("args").toObject().value("uiThread").toDouble());
    const QList<QJsonObject> on = journal.records(QStringLiteral("host"), QStringLiteral("accountingOn"));
    QCOMPARE(on.size(), 1);
    QVERIFY(on[0].value("args").toObject().value("threadTimes").toInt() >= 1);
    QVERIFY(on[0].value("args").toObject().value("counter").toInt() >= 1);
    const QList<QJsonObject> accounting = journal.records(QStringLiteral("host"), QStringLiteral("accounting"));
    QCOMPARE(accounting.size(), 1);
    const QJsonObject acc = accounting[0].value("args").toObject();
    QCOMPARE(acc.value("lost").toDouble(), 0.0);
    const QList<AccountedWindow> windows = accountedWindows(acc);
    QVERIFY2(windows.size() >= 4, qPrintable(QString::number(windows.size())));

    // The library's lines, in order, against the windows' shares in order:
    // each window gives its busy-thread lines (always logged) and, when the
    // sampler was in its high-rate phase, the sample line.
    QStringList logged;
    for (const QString &line : journal.logMessages())
        if (line.startsWith(QLatin1String("/CPU_USAGE")))
            logged << line;
    int at = 0, sampleLines = 0;
    for (const AccountedWindow &w : windows) {
        for (const QString &line : w.busyLines()) {
            QVERIFY2(at < logged.size() && logged[at] == line,
                     qPrintable(QStringLiteral("expected %1 at %2 of\n%3").arg(line).arg(at).arg(logged.join('\n'))));
            ++at;
        }
        if (at < logged.size() && logged[at] == QStringLiteral("/CPU_USAGE_MAXPERTHREAD=%1").arg(w.highest())) {
            ++at;
            ++sampleLines;
        }
    }
    QVERIFY2(at == logged.size(), qPrintable(QStringLiteral("unmatched from %1 of\n%2\nshares:\n%3")
                                                 .arg(at).arg(logged.join('\n'), describe(windows))));
    QVERIFY2(sampleLines >= 1, qPrintable(logged.join('\n')));

    // Spinning against sleeping, in the windows that lay inside the spin.
    QList<AccountedWindow> spinning;
    for (const AccountedWindow &w : windows)
        if (w.inside(acc.value("spins").toArray()))
            spinning << w;
    QVERIFY2(spinning.size() >= 2, qPrintable(describe(windows)));
    double ui = 0, otherHighest = 0;
    QMap<quint32, double> others;
    for (const AccountedWindow &w : spinning)
        for (auto it = w.share.constBegin(); it != w.share.constEnd(); ++it)
            (it.key() == uiThread ? ui : others[it.key()]) += double(it.value()) / spinning.size();
    for (double mean : others)
        otherHighest = qMax(otherHighest, mean);
    qInfo("user-interface thread %.1f %% of a core in %d windows of the spin; busiest other thread %.1f %%", ui,
          int(spinning.size()), otherHighest);
    QVERIFY2(ui > 0 && ui >= 3 * otherHighest, qPrintable(describe(spinning)));
}

void MonitorHostTest::committedMemoryShowsInSampleLine()
{
    TestEnv env;
    writeSettings({{"sampleRate", 2000}, {"sampleRateHigh", 1000}});
    HostProcess host(env);
    // A limit of 1 MiB keeps the sampler at the high rate, so every sample
    // is logged.
    host.setScript({"pump 500", acceptStep("/HANDLE_COUNT=0 /MEM_PRIVATEBYTES=1 /qmxlog"), "pump 5000",
                    "alloc 96", "pump 5000", "quit"});
    QVERIFY(host.run(90000));

    const QStringList events = timeline(JournalReader(env.journalDir()));
    const QString form = QStringLiteral("^/MEM_PRIVATEBYTES=\\d+ /HANDLE_COUNT=\\d+$");
    const QStringList before = linesBetween(events, "pump 5000", "alloc", form);
    const QStringList after = linesBetween(events, "alloc", "", form);
    QVERIFY2(!before.isEmpty() && after.size() >= 2, qPrintable(events.join('\n')));
    // The last line after the step was sampled with the memory committed.
    const qint64 grown = qint64(valueOf(after.last(), "MEM_PRIVATEBYTES")) - qint64(valueOf(before.last(), "MEM_PRIVATEBYTES"));
    QVERIFY2(grown >= 94 && grown <= 112, qPrintable(QString::number(grown) + QLatin1Char('\n') + events.join(QLatin1Char('\n'))));
}

void MonitorHostTest::stopEndsLoopAfterCurrentPass()
{
    TestEnv env;
    writeSettings({{"sampleRate", 2000}, {"sampleRateHigh", 1000}});
    HostProcess host(env);
    host.setScript({"pump 500", acceptStep("/MEM_PRIVATEBYTES=1 /qmxlog"), "pump 6000", "stop", "pump 5000",
                    "quit"});
    QVERIFY(host.run(90000));

    const QStringList events = timeline(JournalReader(env.journalDir()));
    const QString form = QStringLiteral("^/MEM_PRIVATEBYTES=");
    QVERIFY2(linesBetween(events, "pump 6000", "stop", form).size() >= 2, qPrintable(events.join('\n')));
    // The pass under way when the stop came may still finish; none follows.
    QVERIFY2(linesBetween(events, "stop", "", form).size() <= 1, qPrintable(events.join('\n')));
}

void MonitorHostTest::termDuringMonitoringLetsThreadFinish()
{
    TestEnv env;
    writeSettings({{"sampleRate", 2000}, {"sampleRateHigh", 1000}});
    HostProcess host(env);
    host.setScript({"pump 500", acceptStep("/MEM_PRIVATEBYTES=1 /PRESPONSE_TIME /qmxlog"), "pump 6000",
                    "accept ZynHost:DoUpgrade", "pump 4000", "quit"});
    QVERIFY(host.run(90000));

    JournalReader journal(env.journalDir());
    const QStringList events = timeline(journal);
    const QString form = QStringLiteral("^/MEM_PRIVATEBYTES=");
    QVERIFY(linesBetween(events, "pump 6000", "accept ZynHost", form).size() >= 2);
    QVERIFY2(linesBetween(events, "accept ZynHost", "", form).size() <= 1, qPrintable(events.join('\n')));

    // How long the host's UI thread waited in term(): printed, not judged.
    double stepAt = 0, answeredAt = 0;
    for (const QJsonObject &rec : journal.records(QStringLiteral("host"))) {
        const QJsonObject args = rec.value("args").toObject();
        if (rec.value("call") == "step" && args.value("step").toString().startsWith("accept ZynHost"))
            stepAt = rec.value("t").toDouble();
        if (rec.value("call") == "accept" && args.value("text").toString() == "ZynHost:DoUpgrade") {
            answeredAt = rec.value("t").toDouble();
            QCOMPARE(args.value("result").toInt(), 99);
        }
    }
    QVERIFY(stepAt > 0 && answeredAt >= stepAt);
    qInfo("term() during monitoring took %.0f ms (bound 1000 ms)", answeredAt - stepAt);
    // The thread left its pause and finished within the stop's bound (the
    // log says so when it did not and was kept).
    QVERIFY2(linesBetween(events, "", "", "^monitor thread still running").isEmpty(), qPrintable(events.join('\n')));
}

// The loop's own stop path in this process: after a stop request the thread
// leaves its pause and finishes by itself.
void MonitorHostTest::inProcessStopWakesThePause()
{
    TestEnv env;
    writeSettings({});
    ProcessPerformanceMonitor monitor;
    KMonitorTestPeer peer(monitor);
    KMonitorRun run;
    QVERIFY(run.parser.parse(QStringLiteral("x /PRESPONSE_TIME /HANDLE_COUNT=5"), true));
    run.uiThreadId = GetCurrentThreadId();
    peer.setRun(run);
    monitor.arm();
    monitor.start();
    // The loop reports the memory use once before its first pass.
    JournalReader journal(env.journalDir());
    for (int i = 0; i < 200 && journal.records(QStringLiteral("lumo"), QStringLiteral("setPrivateUsage")).isEmpty(); ++i)
        QTest::qWait(25);
    QTest::qWait(1500);
    QVERIFY(monitor.isRunning());
    QElapsedTimer timer;
    timer.start();
    monitor.requestStop(false);
    QVERIFY(monitor.wait(30000)); // a guard against a hang, not the bound
    qInfo("stop request to finished thread: %lld ms", timer.elapsed());
    QVERIFY(monitor.isFinished());
    QCOMPARE(peer.properties().size(), 1);
}

// The memory-status line of the loop, in this process with short passes:
// for an application that logs it, written once sixty passes have gone by.
void MonitorHostTest::memoryLineAfterSixtyPasses()
{
    TestEnv env;
    writeSettings({});
    // The loop takes the name from the application object; restored on
    // every way out of the test.
    struct ApplicationName {
        const QString own = QCoreApplication::applicationName();
        explicit ApplicationName(const QString &name) { QCoreApplication::setApplicationName(name); }
        ~ApplicationName() { QCoreApplication::setApplicationName(own); }
    } name(QStringLiteral("zyn"));
    ProcessPerformanceMonitor monitor;
    KMonitorTestPeer peer(monitor);
    KMonitorRun run;
    QVERIFY(run.parser.parse(QStringLiteral("x /PRESPONSE_TIME /qmxlog"), true));
    run.uiThreadId = GetCurrentThreadId();
    peer.setRun(run);
    peer.setPassIntervalMs(10);
    monitor.arm();
    monitor.start();
    // The thread is stopped on every way out, a failed check included.
    struct StopAtEnd {
        ProcessPerformanceMonitor &monitor;
        ~StopAtEnd()
        {
            monitor.requestStop(false);
            monitor.wait(30000);
        }
    } stopAtEnd{monitor};
    const auto memoryLines = [&env] {
        QStringList lines;
        for (const QString &message : JournalReader(env.journalDir()).logMessages()) {
            if (message.startsWith(QLatin1String("meminfo")))
                lines << message;
        }
        return lines;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!memoryLines().isEmpty(), 30000); // a guard, not the bound

    const QRegularExpression line(
        QStringLiteral("^meminfo: memLoad, availVirtual, pageFileUsage, workingSet: \\d+,\\d+,\\d+,\\d+$"));
    for (const QString &message : memoryLines())
        QVERIFY2(line.match(message).hasMatch(), qPrintable(message));
}

// Neither the probe option nor a property: the thread ends by itself before
// its first pass, without reporting the memory use or writing a line.
void MonitorHostTest::nothingToMonitorEndsTheThread()
{
    TestEnv env;
    writeSettings({});
    ProcessPerformanceMonitor monitor;
    KMonitorTestPeer peer(monitor);
    KMonitorRun run;
    QVERIFY(run.parser.parse(QStringLiteral("x /qmxlog /samplerate=1000"), true));
    run.uiThreadId = GetCurrentThreadId();
    peer.setRun(run);
    peer.setPassIntervalMs(10);
    monitor.arm();
    monitor.start();
    QVERIFY(monitor.wait(30000)); // no stop request: the thread returned by itself
    JournalReader journal(env.journalDir());
    QVERIFY(journal.records(QStringLiteral("lumo"), QStringLiteral("setPrivateUsage")).isEmpty());
    QCOMPARE(journal.logMessages(), QStringList{});
    QVERIFY(peer.properties().isEmpty());
}

// After a hang (whose stack moves, so the probe keeps asking the window)
// the window pumps again but answers each WM_NULL in 1.5 s; a
// "Do" from another host thread arrives as the WM_NULL reaches the window,
// at the start of the probe's wait for an answer. The probe looks at the
// stop while it waits, so the thread ends
// within the stop's bound: the "Do" is handled, nothing had to be kept, and
// (as ever) nothing is ended by force. The old probe waited its whole second
// without looking, the capture and module snapshot followed, and the thread
// was terminated (the log said "monitor thread forced down").
void MonitorHostTest::transferWhileProbeWaitsOnSlowWindow()
{
    TestEnv env;
    writeSettings({{"responseRate", 5000}, {"responseRateHigh", 10000}, {"responseTimeoutRate", 60000},
                   {"detectionTimeoutRate", 120000}, {"highFreqDetEnabled", 1}});
    HostProcess host(env);
    host.setScript({"pump 500", acceptStep("/PRESPONSE_TIME /qmxlog"), "pump 1500", "slownull 1500",
                    "doonnull 0 40000", "hangvary 12000", "pump 6000", "quit"});
    QVERIFY(host.run(90000));
    JournalReader journal(env.journalDir());
    const QList<QJsonObject> transfers = journal.records(QStringLiteral("host"), QStringLiteral("doOnNull"));
    QCOMPARE(transfers.size(), 1);
    const QJsonObject t = transfers.first().value(QStringLiteral("args")).toObject();
    qInfo("\"Do\" as the probe's WM_NULL reaches a slow window: answered %d after %.0f ms", t.value("result").toInt(),
          t.value("ms").toDouble());
    const QStringList events = timeline(journal);
    QVERIFY2(t.value("arrived").toBool(), qPrintable("no WM_NULL reached the window:\n" + events.join('\n')));
    QCOMPARE(t.value("result").toInt(), 99);
    QCOMPARE(t.value("done").toInt(), 1);
    QVERIFY2(linesBetween(events, "", "", "^monitor thread (still running|forced down)").isEmpty(),
             qPrintable(events.join('\n')));
}

void MonitorHostTest::stallLengthOfEachHang_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("hangStep");
    QTest::addColumn<int>("firstType");
    QTest::addColumn<bool>("measured");
    const QVariantMap quick{{"responseRate", 5000},          {"responseRateHigh", 1000},
                            {"responseTimeoutRate", 3000},   {"detectionTimeoutRate", 60000},
                            {"highFreqDetEnabled", 0},       {"responseStartStackWalkPercent", "1,1"},
                            {"responseRecoverDumpEnable", 0}};
    QVariantMap longHang = quick, stuck = quick, off = quick;
    longHang.insert("detectionTimeoutRate", 8000);
    longHang.insert("responseDumpEnable", 0);
    stuck.insert("highFreqDetEnabled", 1);
    stuck.insert("responseHighFreqDetPercent", "1,1");
    off.insert("stallMsEnabled", 0);
    QTest::newRow("freeze that recovers") << quick << "hang 14000" << int(ResponseTimeout) << true;
    QTest::newRow("long hang through both time-outs") << longHang << "hang 20000" << int(ResponseTimeout) << true;
    QTest::newRow("stuck stack") << stuck << "hang 14000" << int(ResponseHighFrequency) << true;
    QTest::newRow("hang inside a nested modal loop") << quick << "modalhang 14000" << int(ResponseTimeout) << true;
    QTest::newRow("hang inside a nested Qt loop") << quick << "qtmodalhang 14000" << int(ResponseTimeout) << true;
    QTest::newRow("setting off") << off << "hang 14000" << int(ResponseTimeout) << false;
}

// The host stops pumping and measures its own stop on its counter. Every
// stage's "stallms" is at least the probe's seconds and at most the stop;
// the recovery's is the stop itself, within 100 ms (the dispatch of the
// message that starts the stop and of the first after it, and the host's
// journal lines around it), while "resptime" stays the probe's count, as
// its log line gives it. The crash-information documents carry their
// stage's figure. With the setting off no byte anywhere says "stallms".
void MonitorHostTest::stallLengthOfEachHang()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QString, hangStep);
    QFETCH(int, firstType);
    QFETCH(bool, measured);
    TestEnv env;
    writeSettings(settings);
    HostProcess host(env);
    host.setScript({"pump 500", acceptStep("/PRESPONSE_TIME /qmxlog"), "pump 1500", hangStep, "pump 4000", "quit"});
    QVERIFY(host.run(120000));

    JournalReader journal(env.journalDir());
    const QStringList lines = timeline(journal);
    const QList<QJsonObject> resumed = journal.records(QStringLiteral("host"), QStringLiteral("resumed"));
    QCOMPARE(resumed.size(), 1);
    const double stoppedMs = resumed[0].value("args").toObject().value("stoppedMs").toDouble();
    QVERIFY2(stoppedMs >= 13000, qPrintable(QString::number(stoppedMs)));

    const QList<QJsonObject> events = journal.events(QStringLiteral("stability_procmonresponse"));
    QVERIFY2(events.size() >= 2, qPrintable(lines.join('\n')));
    const QJsonObject first = events.first().value("fields").toObject();
    const QJsonObject recovery = events.last().value("fields").toObject();
    QCOMPARE(first.value("resptype").toString(), QString::number(firstType));
    QCOMPARE(recovery.value("resptype").toString(), QStringLiteral("0"));
    const QStringList recovered = linesBetween(lines, "", "", "^" + kRecovered);
    QCOMPARE(recovered.size(), 1);
    QCOMPARE(recovery.value("resptime").toString(), QString::number(numberAfter(recovered[0], kRecovered)));

    if (!measured) {
        QDir dir(env.journalDir());
        for (const QString &name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains("stallms"), qPrintable(name));
        }
        return;
    }

    QMap<QString, QString> byStage; // resptype -> stallms
    QStringList figures;
    for (const QJsonObject &event : events) {
        const QJsonObject fields = event.value("fields").toObject();
        const QString stall = fields.value("stallms").toString();
        figures << QStringLiteral("%1: resptime %2 stallms %3")
                       .arg(fields.value("resptype").toString(), fields.value("resptime").toString(), stall);
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]+$")).match(stall).hasMatch(), qPrintable(figures.join('\n')));
        byStage.insert(fields.value("resptype").toString(), stall);
        if (fields.value("resptype").toString() != QLatin1String("0")) {
            QVERIFY2(stall.toDouble() >= fields.value("resptime").toString().toDouble() * 1000,
                     qPrintable(figures.join('\n')));
            QVERIFY2(stall.toDouble() <= stoppedMs + 100, qPrintable(figures.join('\n')));
        }
    }
    const double atRecovery = recovery.value("stallms").toString().toDouble();
    qInfo("host stopped %.0f ms; %s", stoppedMs, qPrintable(figures.join("; ")));
    QVERIFY2(qAbs(atRecovery - stoppedMs) <= 100,
             qPrintable(QStringLiteral("host %1 ms\n%2").arg(stoppedMs).arg(figures.join('\n'))));

    // The stack documents of a stage carry that stage's figure.
    int documents = 0;
    for (const QJsonObject &handOver : journal.records(QStringLiteral("vintrasdk"), QStringLiteral("apm_bufFileReport"))) {
        const QJsonObject args = handOver.value("args").toObject();
        const QString text = args.value("documents").toObject().value("crashinfo.json").toString();
        const QJsonObject crash = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString kind = QString::number(args.value("kind").toInt());
        QVERIFY2(byStage.contains(kind), qPrintable(kind));
        QCOMPARE(crash.value("stallms").toString(), byStage.value(kind));
        ++documents;
    }
    QVERIFY(documents >= 1);
}

QTEST_GUILESS_MAIN(MonitorHostTest)
#include "tst_monitorhost.moc"
