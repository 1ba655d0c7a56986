// Response-timeout events: the probe of the monitoring loop reports each
// stage of a hang here (ResponseType). All of it runs on the monitor thread
// inside the loop's pass; the loop waits until the event has been handled,
// dumps and stack-walk files included.
//
// One trace identifier ties the events, files and dump of one hang together;
// the probe mints it at the hang's first event and hands it here with every
// event of the hang. The processor-usage meter is started at the response
// timeout so the detection-timeout and recovery events report the usage
// since then.
#include "monitor/processperformancemonitor.h"

#include "diagnostics/dailyquota.h"
#include "monitor/eventloopstamp.h"
#include "monitor/processmetrics.h"
#include "platform/qmxlite.h"
#include "settings/monitorsettings.h"
#include "telemetry/tracing.h"

namespace {

const QString responseEventName = QStringLiteral("stability_procmonresponse");

} // namespace

void ProcessPerformanceMonitor::reportResponseEvent(int hangSeconds, ResponseType responseType,
                                                    const QString &traceId)
{
    checkOnMonitorThread();
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("resptime"), QString::number(hangSeconds));
    fields.insert(QStringLiteral("resptype"), QString::number(responseType));
    addStallField(fields, responseType); // "stallms", when measured

    quint32 usage = 0;
    switch (responseType) {
    case ResponseTimeout:
        if (cpuMeter) {
            cpuMeter->begin();
            flushTracesForFreeze(traceId.toUtf8().constData());
            cpuMeter->end();
            usage = cpuMeter->usage();
        } else {
            flushTracesForFreeze(traceId.toUtf8().constData());
        }
        break;
    case ResponseHighFrequency:
        if (processMetrics)
            usage = processMetrics->cpuUsage(100);
        break;
    default:
        // Recovery and detection timeout: the usage since the meter's last
        // begin(), the response timeout of this hang.
        if (cpuMeter) {
            cpuMeter->end();
            usage = cpuMeter->usage();
        }
        break;
    }
    fields.insert(QStringLiteral("cpuusage"), QString::number(double(usage), 'g', 6));
    fields.insert(QStringLiteral("traceid"), traceId);

    if (responseType == ResponseHighFrequency)
        reportLagEvent(fields, traceId);
    else
        reportInfoEvent(fields, responseType, traceId);
}

void ProcessPerformanceMonitor::reportLagEvent(QMap<QString, QString> &fields, const QString &traceId)
{
    checkOnMonitorThread();
    if (traceId.isEmpty())
        return;
    const QString gate = KMonitorSettings::instance()
                             .lookup(QStringLiteral("responseHighFreqDetPercent"), QStringLiteral("1,10"))
                             .toString();
    KDcInfoC *service = countedService(gate, lagQuota, lagEventCount);
    if (!service)
        return;
    fields.insert(QStringLiteral("times"), QString::number(lagEventCount));

    addEnvironmentFacts(fields);
    writeHighFreqStackWalkFiles(applicationType(), traceId);
    service->postGeneralEvent(responseEventName, fields, 0, 0, KDcProbabilityAll);
}

void ProcessPerformanceMonitor::reportInfoEvent(QMap<QString, QString> &fields, ResponseType responseType,
                                                const QString &traceId)
{
    checkOnMonitorThread();
    if (traceId.isEmpty())
        return;
    KDcInfoC *service = countedService(KMonitorSettings::instance().infoPercent(), infoQuota, responseEventCount);
    if (!service)
        return;
    fields.insert(QStringLiteral("times"), QString::number(responseEventCount));

    addEnvironmentFacts(fields);
    if (responseType == ResponseRecovered || responseType == ResponseDetectionTimeout) {
        captureHangDump(fields, responseType, traceId);
    } else if (responseType == ResponseTimeout) {
        writeStackWalkFiles(applicationType(), traceId);
    }
    // Posted whatever the stage diagnostics achieved.
    service->postGeneralEvent(responseEventName, fields, 0, 0, KDcProbabilityAll);
}
