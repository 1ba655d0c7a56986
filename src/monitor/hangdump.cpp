// The thread object's dump step of a hang: for a detection timeout the wait
// chain, the block-info directory and the crash-dump program; for a recovery
// a report to the APM library. Runs on the monitor thread inside the
// response event, which waits for the dump program (diagnostics/dumpcapture.h
// holds the program's start and its bounded wait, blockinfo.h the files).
// Failure results: nothing is reported; a closed switch, gate or quota ends
// the step quietly.
#include "monitor/processperformancemonitor.h"

#include "diagnostics/blockinfo.h"
#include "diagnostics/dailyquota.h"
#include "diagnostics/dumpcapture.h"
#include "diagnostics/waitchain.h"
#include "settings/monitorsettings.h"
#include "telemetry/vintrasdk.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTextStream>

namespace {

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

void ProcessPerformanceMonitor::captureHangDump(QMap<QString, QString> &fields, ResponseType responseType,
                                                const QString &traceId)
{
    checkOnMonitorThread();
    if (traceId.isEmpty())
        return;
    int dayCount = 0;
    if (!quotaAdmits(dumpQuota, m_dumpCount, &dayCount))
        return;

    if (responseType == ResponseDetectionTimeout) {
        if (!switchedOn("responseDumpEnable") || !gatePasses("responseDumpPercent"))
            return;
        const auto stopRequested = [this] { return !running(); };
        // The session stays open until the dumper has returned.
        KWaitChain waitChain;
        waitChain.collect(m_run.uiThreadId);
        // The block-info files are for the dump program; after a stop
        // neither is made, and a dump that is not taken is not counted.
        if (stopRequested())
            return;
        countDump(m_dumpCount, dayCount);
        writeBlockInfo(fields, waitChain.nodes(), waitChain.isDeadLock(), traceId);
        runDumper(dumpTag(QStringLiteral("PRESPONSE_TIME")), traceId, stopRequested,
                  [this](const QString &message) { logWarning(message); });
    } else if (responseType == ResponseRecovered) {
        if (!switchedOn("responseRecoverDumpEnable") || !gatePasses("responseRecoverDumpPercent"))
            return;
        countDump(m_dumpCount, dayCount);
        const QString name = applicationType() + QStringLiteral("LagscoutLagRecover");
        const QStringList first;
        const QStringList second;
        vintraDumpInfoReport(address(&name), 1, address(&fields), address(&first), address(&second));
    }
}

void ProcessPerformanceMonitor::writeBlockInfo(const QMap<QString, QString> &fields,
                                               const QVector<QMap<QString, QString>> &nodes, bool isDeadLock,
                                               const QString &traceId)
{
    checkOnMonitorThread();
    if (traceId.isEmpty())
        return;
    // mkdir also fails when the directory exists: a second call for the same
    // hang touches nothing.
    if (!QDir::temp().mkdir(traceId))
        return;

    writeWaitChainJson(fields, nodes, isDeadLock, blockInfoFilePath(traceId));

    const QString type = applicationType();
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
