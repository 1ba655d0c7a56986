// The hang report's stack diagnostics: two documents built in memory and
// handed with an archive name to the APM library, which packs and delivers
// them; and the trace recorder asked to stop. Runs on the monitor thread
// inside the report.
#include "monitor/hangreport.h"

#include "environment/environmentfacts.h"
#include "monitor/eventloopstamp.h"
#include "monitor/monitorrun.h"
#include "monitor/processperformancemonitor.h"
#include "platform/lumo.h"
#include "settings/monitorsettings.h"
#include "stack/moduletable.h"
#include "stack/stackdocuments.h"
#include "telemetry/vintrasdk.h"

#include <QDir>

#include <windows.h>

namespace {

// Archive names are <version>_<application><kind><trace id>.zip.
const char kStackWalkArchive[] = "StackWalkInfo";
const char kHighFreqArchive[] = "HighFreqStackWalkInfo";

// The crash-info document of both archives, over the report's host facts.
QByteArray crashInfoDocument(const QString &appType, const QString &traceId, const KHostFacts &facts,
                             const QMap<QString, QString> &extraFields)
{
    QByteArray crash;
    QMap<QString, QString> withStall = extraFields;
    copyStallField(withStall); // the stage's "stallms", as its event has it
    buildCrashInfo(appType, traceId, facts.version, facts.documentId, facts.launchDrive, facts.systemDrive,
                   facts.restartApp, crash, withStall);
    return crash;
}

// kind is the response type the archive belongs to.
void handOver(ResponseType kind, const char *archiveKind, const QString &appType, const QString &traceId,
              const QByteArray &crash, const QByteArray &stack)
{
    QMap<QString, QByteArray> documents;
    documents.insert(QStringLiteral("crashinfo.json"), crash);
    documents.insert(QStringLiteral("stackwalkinfo.json"), stack);
    // Joined rather than substituted: a '%' in one text must not be taken
    // for a placeholder of the next.
    QString archiveName = lumo::info::version() + QLatin1Char('_') + appType + QLatin1String(archiveKind) + traceId
        + QStringLiteral(".zip");
    // The library's entry takes 32-bit words; in this 32-bit process a
    // pointer is one.
    vintraBufFileReport(7, quint32(kind), quint32(reinterpret_cast<quintptr>(&traceId)),
                        quint32(reinterpret_cast<quintptr>(&documents)),
                        quint32(reinterpret_cast<quintptr>(&archiveName)));
}

typedef BOOL(__cdecl *IsRecordingFn)();
typedef int(__cdecl *StopRecordFn)(const wchar_t *);

} // namespace

void KHangReport::writeHighFreqStackWalkFiles(const QString &appType, const QString &traceId)
{
    begin(traceId, [&](Report &report) { writeHighFreqStackWalkFiles(appType, report); });
}

void KHangReport::writeHighFreqStackWalkFiles(const QString &appType, Report &report)
{
    const QString &traceId = report.traceId;
    const QByteArray crash = crashInfoDocument(appType, traceId, report.facts(), QMap<QString, QString>());
    QByteArray stack;
    buildStackWalkInfo(m_sampler.lastMatch(), stack);
    if (!m_monitor.running())
        return; // stopped: nothing is handed over after a stop
    handOver(ResponseHighFrequency, kHighFreqArchive, appType, traceId, crash, stack);
}

void KHangReport::writeStackWalkFiles(const QString &appType, const QString &traceId)
{
    begin(traceId, [&](Report &report) { writeStackWalkFiles(appType, report); });
}

void KHangReport::writeStackWalkFiles(const QString &appType, Report &report)
{
    const QString &traceId = report.traceId;
    KMonitorSettings &settings = KMonitorSettings::instance();
    if (!settings.lookup(QStringLiteral("responseStackWalkEnable"), QStringLiteral("1")).toBool())
        return;
    if (!passesPercentGate(settings.lookup(QStringLiteral("responseStartStackWalkPercent"), QStringLiteral("1,1")).toString()))
        return;

    QMap<QString, QString> extraFields;
    if (stopTraceRecording(traceId) == TraceStopped)
        extraFields.insert(QStringLiteral("etlinfo"), QStringLiteral("1"));

    // A fresh capture of the UI thread, suspended only around the context
    // read and the stack copy, into a table of its own.
    KModuleTable modules;
    KCallStackSample sample;
    modules.captureStack(m_run.uiThreadId, maxCapturedFrames, sample);
    bool mayRefresh = true;
    modules.resolve(sample, mayRefresh);
    modules.collectImages(sample);

    const QByteArray crash = crashInfoDocument(appType, traceId, report.facts(), extraFields);
    QByteArray stack;
    buildStackWalkInfo(sample, stack);
    if (!m_monitor.running())
        return; // stopped: nothing is handed over after a stop
    handOver(ResponseTimeout, kStackWalkArchive, appType, traceId, crash, stack);
}

int KHangReport::stopTraceRecording(const QString &traceId)
{
    m_monitor.checkOnMonitorThread();
    HMODULE recorder = GetModuleHandleW(L"ktracecap.dll");
    if (!recorder) {
        const QString dir = QDir::toNativeSeparators(
            lumo::pluginconfig::getPluginPath(QStringLiteral("ktracecap"), QStringLiteral("zynoffice")));
        const QString file = dir + QDir::separator() + QStringLiteral("ktracecap.dll");
        // Loaded for good: the recorder stays with the process once here.
        recorder = LoadLibraryW(reinterpret_cast<const wchar_t *>(file.utf16()));
        if (!recorder) {
            m_monitor.logWarning(QStringLiteral("stopTraceCapord hKtraceCap is null pluginPath: %1 ").arg(file));
            return TraceRecorderMissing;
        }
    }
    const IsRecordingFn isRecording =
        reinterpret_cast<IsRecordingFn>(reinterpret_cast<void *>(GetProcAddress(recorder, "IsRecording")));
    // Only the low byte carries the answer.
    if (!isRecording || (isRecording() & 0xFF) == 0) {
        m_monitor.logWarning(QStringLiteral("stopTraceCapord IsRecording return false!"));
        return TraceNotRecording;
    }
    const StopRecordFn stopRecord =
        reinterpret_cast<StopRecordFn>(reinterpret_cast<void *>(GetProcAddress(recorder, "StopRecord")));
    if (!stopRecord) {
        m_monitor.logWarning(QStringLiteral("stopTraceCapord pfnStopRecord is null!"));
        return TraceStopEntryMissing;
    }
    const QString args = QStringLiteral("--from=lagscout --traceid=%1").arg(traceId);
    const int result = stopRecord(reinterpret_cast<const wchar_t *>(args.utf16()));
    m_monitor.logWarning(QStringLiteral("stopTraceCapord pfnStopRecord param: %1 errCode: %2").arg(args).arg(result));
    return result;
}
