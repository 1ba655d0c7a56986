// The road of a hang report from the probe's decision to its event: the
// processor usage, the gate and quota, the host's facts, the stage
// diagnostics and the post. The processor-usage meter is started at the
// response timeout so the detection-timeout and recovery events report the
// usage since then.
//
// The dump step (for a detection timeout the wait chain, the block-info
// directory and the crash-dump program; for a recovery a report to the APM
// library) waits for the dump program (diagnostics/dumpcapture.h holds the
// program's start and its bounded wait, blockinfo.h the files). Failure
// results: nothing is reported; a closed switch, gate or quota ends the step
// quietly.
#include "monitor/hangreport.h"

#include "diagnostics/blockinfo.h"
#include "diagnostics/dailyquota.h"
#include "diagnostics/dumpcapture.h"
#include "diagnostics/waitchain.h"
#include "environment/environmentfacts.h"
#include "monitor/eventloopstamp.h"
#include "monitor/monitorrun.h"
#include "monitor/processmetrics_win.h"
#include "monitor/processperformancemonitor.h"
#include "platform/qmxlite.h"
#include "settings/monitorsettings.h"
#include "telemetry/tracing.h"
#include "telemetry/vintrasdk.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTextStream>

namespace {

const QString responseEventName = QStringLiteral("stability_procmonresponse");

quint32 address(const void *p) { return static_cast<quint32>(reinterpret_cast<quintptr>(p)); }

bool switchedOn(const char *key)
{
    return KMonitorSettings::instance().lookup(QLatin1String(key), QStringLiteral("1")).toBool();
}

bool gatePasses(const char *key)
{
    return passesPercentGate(KMonitorSettings::instance().lookup(QLatin1String(key), QStringLiteral("1,1000")).toString());
}

// Step 5 of the daily-quota rule for the dump family, through the store's
// own writers of its two values.
void countDump(quint32 &runCounter, int dayCount)
{
    ++runCounter;
    KMonitorSettings &settings = KMonitorSettings::instance();
    settings.setDumpDayTimes(dayCount + 1);
    settings.setDumpDate(QDate::currentDate().day());
}

} // namespace

KHangReport::KHangReport(ProcessPerformanceMonitor &monitor, const KMonitorRun &run, const KCallStackSampler &sampler)
    : m_monitor(monitor), m_run(run), m_sampler(sampler)
{
}

void KHangReport::resetCounters()
{
    m_responseEventCount = 0;
    m_lagEventCount = 0;
    m_dumpCount = 0;
}

void KHangReport::begin(const QString &traceId, const std::function<void(Report &)> &step)
{
    m_monitor.checkOnMonitorThread();
    if (traceId.isEmpty())
        return;
    Report report(*this, traceId);
    step(report);
}

void KHangReport::reportResponseEvent(int hangSeconds, ResponseType responseType, const QString &traceId)
{
    begin(traceId, [&](Report &report) { reportResponseEvent(hangSeconds, responseType, report); });
}

void KHangReport::reportResponseEvent(int hangSeconds, ResponseType responseType, Report &report)
{
    const QString &traceId = report.traceId;
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("resptime"), QString::number(hangSeconds));
    fields.insert(QStringLiteral("resptype"), QString::number(responseType));
    addStallField(fields, responseType); // "stallms", when measured

    quint32 usage = 0;
    switch (responseType) {
    case ResponseTimeout:
        if (m_run.cpuMeter) {
            m_run.cpuMeter->begin();
            flushTracesForFreeze(traceId.toUtf8().constData());
            m_run.cpuMeter->end();
            usage = m_run.cpuMeter->usage();
        } else {
            flushTracesForFreeze(traceId.toUtf8().constData());
        }
        break;
    case ResponseHighFrequency:
        if (m_run.processMetrics)
            usage = m_run.processMetrics->cpuUsage(100);
        break;
    default:
        // Recovery and detection timeout: the usage since the meter's last
        // begin(), the response timeout of this hang.
        if (m_run.cpuMeter) {
            m_run.cpuMeter->end();
            usage = m_run.cpuMeter->usage();
        }
        break;
    }
    fields.insert(QStringLiteral("cpuusage"), QString::number(double(usage), 'g', 6));
    fields.insert(QStringLiteral("traceid"), traceId);

    if (responseType == ResponseHighFrequency)
        reportLagEvent(fields, report);
    else
        reportInfoEvent(fields, responseType, report);
}

void KHangReport::reportLagEvent(QMap<QString, QString> &fields, Report &report)
{
    const QString gate = KMonitorSettings::instance()
                             .lookup(QStringLiteral("responseHighFreqDetPercent"), QStringLiteral("1,10"))
                             .toString();
    KDcInfoC *service = countedService(gate, lagQuota, m_lagEventCount);
    if (!service)
        return;
    fields.insert(QStringLiteral("times"), QString::number(m_lagEventCount));

    addEnvironmentFacts(fields, report.facts());
    writeHighFreqStackWalkFiles(report.facts().appType, report);
    service->postGeneralEvent(responseEventName, fields, 0, 0, KDcProbabilityAll);
}

void KHangReport::reportInfoEvent(QMap<QString, QString> &fields, ResponseType responseType, Report &report)
{
    KDcInfoC *service = countedService(KMonitorSettings::instance().infoPercent(), infoQuota, m_responseEventCount);
    if (!service)
        return;
    fields.insert(QStringLiteral("times"), QString::number(m_responseEventCount));

    addEnvironmentFacts(fields, report.facts());
    if (responseType == ResponseRecovered || responseType == ResponseDetectionTimeout) {
        captureHangDump(fields, responseType, report);
    } else if (responseType == ResponseTimeout) {
        writeStackWalkFiles(report.facts().appType, report);
    }
    // Posted whatever the stage diagnostics achieved.
    service->postGeneralEvent(responseEventName, fields, 0, 0, KDcProbabilityAll);
}

// In the order the fields name them; each is read once per report.
KHostFacts KHangReport::readHostFacts()
{
    KHostFacts facts;
    facts.appType = m_monitor.applicationType();
    if (facts.appType == QLatin1String("pictor"))
        facts.suiteVersion = suiteVersion();
    facts.cpuCount = processorCount();
    facts.privateMegabytes = m_run.processMetrics ? m_run.processMetrics->privateMegabytes() : 0u;
    facts.version = monitorVersion();
    facts.processStage = processStage();
    facts.restartApp = restartAppFlag();
    facts.launchDrive = launchDriveType();
    facts.systemDrive = systemDriveType();
    facts.documentId = openDocumentId(facts.appType);
    return facts;
}

void KHangReport::addEnvironmentFacts(QMap<QString, QString> &fields)
{
    m_monitor.checkOnMonitorThread();
    addEnvironmentFacts(fields, readHostFacts());
}

void KHangReport::addEnvironmentFacts(QMap<QString, QString> &fields, const KHostFacts &facts)
{
    fields.insert(QStringLiteral("app"), facts.appType);
    if (facts.appType == QLatin1String("pictor"))
        fields.insert(QStringLiteral("appver"), facts.suiteVersion);
    fields.insert(QStringLiteral("cpucount"), QString::number(quint32(facts.cpuCount)));
    fields.insert(QStringLiteral("membytes"), QString::number(facts.privateMegabytes));
    fields.insert(QStringLiteral("ver"), facts.version);
    fields.insert(QStringLiteral("procstage"), QString::number(facts.processStage));
    fields.insert(QStringLiteral("restartapp"), QString::number(facts.restartApp));
    fields.insert(QStringLiteral("launchdrive"), facts.launchDrive);
    fields.insert(QStringLiteral("systemdrive"), facts.systemDrive);
    if (!facts.documentId.isEmpty())
        fields.insert(QStringLiteral("opendocid"), facts.documentId);
}

void KHangReport::captureHangDump(QMap<QString, QString> &fields, ResponseType responseType, const QString &traceId)
{
    begin(traceId, [&](Report &report) { captureHangDump(fields, responseType, report); });
}

void KHangReport::captureHangDump(QMap<QString, QString> &fields, ResponseType responseType, Report &report)
{
    int dayCount = 0;
    if (!quotaAdmits(dumpQuota, m_dumpCount, &dayCount))
        return;

    if (responseType == ResponseDetectionTimeout) {
        if (!switchedOn("responseDumpEnable") || !gatePasses("responseDumpPercent"))
            return;
        const auto stopRequested = [this] { return !m_monitor.running(); };
        // The session stays open until the dumper has returned.
        KWaitChain waitChain;
        waitChain.collect(m_run.uiThreadId);
        // The block-info files are for the dump program; after a stop
        // neither is made, and a dump that is not taken is not counted.
        if (stopRequested())
            return;
        countDump(m_dumpCount, dayCount);
        writeBlockInfo(fields, waitChain.nodes(), waitChain.isDeadLock(), report);
        runDumper(dumpTag(QStringLiteral("PRESPONSE_TIME")), report.traceId, stopRequested,
                  [this](const QString &message) { m_monitor.logWarning(message); });
    } else if (responseType == ResponseRecovered) {
        if (!switchedOn("responseRecoverDumpEnable") || !gatePasses("responseRecoverDumpPercent"))
            return;
        countDump(m_dumpCount, dayCount);
        const QString name = m_monitor.applicationType() + QStringLiteral("LagscoutLagRecover");
        const QStringList first;
        const QStringList second;
        vintraDumpInfoReport(address(&name), 1, address(&fields), address(&first), address(&second));
    }
}

void KHangReport::writeBlockInfo(const QMap<QString, QString> &fields, const QVector<QMap<QString, QString>> &nodes,
                                 bool isDeadLock, const QString &traceId)
{
    begin(traceId, [&](Report &report) { writeBlockInfo(fields, nodes, isDeadLock, report); });
}

void KHangReport::writeBlockInfo(const QMap<QString, QString> &fields, const QVector<QMap<QString, QString>> &nodes,
                                 bool isDeadLock, const Report &report)
{
    const QString &traceId = report.traceId;
    // mkdir also fails when the directory exists: a second call for the same
    // hang touches nothing.
    if (!QDir::temp().mkdir(traceId))
        return;

    writeWaitChainJson(fields, nodes, isDeadLock, blockInfoFilePath(traceId));

    const QString type = m_monitor.applicationType();
    if (type.isEmpty())
        return;
    QString text;
    exportRegistryKey(applicationSettingsKeyPath(type), text, 0);
    if (text.isEmpty())
        return;
    text.prepend(registrySnapshotHeader());

    QFile file(registrySnapshotFilePath(traceId));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    QTextStream stream(&file);
    stream << text;
    stream.flush();
    file.close();
}
