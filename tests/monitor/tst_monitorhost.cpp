// The monitor loop end to end in a real process: the host application
// stand-in starts monitoring from its user-interface thread, then hangs,
// spins or commits memory as scripted, and the log lines the loop writes
// are read back from the journal in the order they happened.
#include <QtTest>

#include <QElapsedTimer>
#include <QRegularExpression>

#include "monitor/processperformancemonitor.h"
#include "support/hostprocess.h"
#include "support/journalreader.h"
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

} // namespace

class MonitorHostTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { TestEnv::clearRegistry(); }
    void cleanupTestCase() { TestEnv::clearRegistry(); }

    void hangIsDetectedAndRecovered();
    void spinningUiThreadReadsFull();
    void committedMemoryShowsInSampleLine();
    void stopEndsLoopAfterCurrentPass();
    void termDuringMonitoringLetsThreadFinish();
    void inProcessStopWakesThePause();
    void memoryLineAfterSixtyPasses();
    void nothingToMonitorEndsTheThread();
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

void MonitorHostTest::spinningUiThreadReadsFull()
{
    TestEnv env;
    writeSettings({{"sampleRate", 2000}, {"sampleRateHigh", 1000}});
    HostProcess host(env);
    host.setScript({"pump 500", acceptStep("/CPU_USAGE_MAXPERTHREAD=50 /qmxlog"), "pump 500", "spin 9000",
                    "pump 500", "quit"});
    QVERIFY(host.run(90000));

    JournalReader journal(env.journalDir());
    const QList<QJsonObject> started = journal.records(QStringLiteral("host"), QStringLiteral("started"));
    QCOMPARE(started.size(), 1);
    const quint32 uiThread = quint32(started[0].value("args").toObject().value("uiThread").toDouble());

    const QStringList events = timeline(journal);
    const QStringList busy = linesBetween(events, "spin", "pump 500", "^/CPU_USAGE_THREAD:");
    QVERIFY2(busy.contains(QStringLiteral("/CPU_USAGE_THREAD:%1=100").arg(uiThread))
                 || !linesBetween(events, "spin", "pump 500",
                                  QStringLiteral("^/CPU_USAGE_THREAD:%1=9[6-9]$").arg(uiThread)).isEmpty(),
             qPrintable(events.join('\n')));
    quint64 highest = 0;
    for (const QString &line : linesBetween(events, "spin", "pump 500", "^/CPU_USAGE_MAXPERTHREAD="))
        highest = qMax(highest, valueOf(line, QStringLiteral("CPU_USAGE_MAXPERTHREAD")));
    QVERIFY2(highest >= 96, qPrintable(events.join('\n')));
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
    // The thread left its pause and finished by itself: term() never had to
    // force it down (it says so in the log when it must).
    QVERIFY2(linesBetween(events, "", "", "^monitor thread forced down").isEmpty(), qPrintable(events.join('\n')));
}

// The loop's own stop path in this process: after a stop request the thread
// leaves its pause and finishes by itself.
void MonitorHostTest::inProcessStopWakesThePause()
{
    TestEnv env;
    writeSettings({});
    ProcessPerformanceMonitor monitor;
    QVERIFY(monitor.parser.parse(QStringLiteral("x /PRESPONSE_TIME /HANDLE_COUNT=5"), true));
    monitor.uiThreadId = GetCurrentThreadId();
    monitor.running = true;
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
    QCOMPARE(monitor.properties.size(), 1);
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
    QVERIFY(monitor.parser.parse(QStringLiteral("x /PRESPONSE_TIME /qmxlog"), true));
    monitor.uiThreadId = GetCurrentThreadId();
    monitor.passIntervalMs = 10;
    monitor.running = true;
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
    QVERIFY(monitor.parser.parse(QStringLiteral("x /qmxlog /samplerate=1000"), true));
    monitor.uiThreadId = GetCurrentThreadId();
    monitor.passIntervalMs = 10;
    monitor.running = true;
    monitor.start();
    QVERIFY(monitor.wait(30000)); // no stop request: the thread returned by itself
    JournalReader journal(env.journalDir());
    QVERIFY(journal.records(QStringLiteral("lumo"), QStringLiteral("setPrivateUsage")).isEmpty());
    QCOMPARE(journal.logMessages(), QStringList{});
    QVERIFY(monitor.properties.isEmpty());
}

QTEST_GUILESS_MAIN(MonitorHostTest)
#include "tst_monitorhost.moc"
