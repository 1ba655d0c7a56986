// The hang report: what one stage of a hang, as the probe decided it,
// becomes. One entry (reportResponseEvent) takes the hang's trace identifier
// and stage and runs the whole road: the processor usage, the gate and
// quota of its event, the host's facts, the stage diagnostics (the stack
// documents handed to the APM library, the dump step with its wait chain
// and block-info files) and the event itself.
//
// Everything here runs on the monitor thread inside the loop's pass, which
// waits until the report is done, dumps and documents included. A report
// without a trace identifier is no report: the identifier is checked once,
// where a report begins, and every step after it takes it for granted. The
// host's facts are read once per report, at their first use, and shared by
// the event's fields and the crash-info document.
//
// The owner keeps the report counters of the run (reset at every start);
// the thread object answers the rest: its thread check, its log, its stop
// and the application type.
//
// hangreport.cpp holds the events and the dump step, hangreport_win.cpp the
// stack documents and the trace recorder, which speak to the system.
#pragma once

#include <QMap>
#include <QString>
#include <QVector>

#include "monitor/responsetype.h"

#include <functional>

class KCallStackSampler;
class ProcessPerformanceMonitor;
struct KMonitorRun;

// The host as every report of a hang names it.
struct KHostFacts {
    QString appType;
    QString suiteVersion; // read for "pictor" only
    qint32 cpuCount = 0;
    quint32 privateMegabytes = 0;
    QString version;
    int processStage = 0;
    int restartApp = 0;
    QString launchDrive;
    QString systemDrive;
    QString documentId; // empty when no document is open
};

class KHangReport
{
public:
    KHangReport(ProcessPerformanceMonitor &monitor, const KMonitorRun &run, const KCallStackSampler &sampler);

    // The one entry: a stage of the hang traceId names (minted by the probe
    // at the hang's first event); an empty one reports nothing.
    void reportResponseEvent(int hangSeconds, ResponseType responseType, const QString &traceId);

    // The steps of a report, each begun on its own as a report would begin
    // it (the thread object names them; tests take them one at a time).
    void addEnvironmentFacts(QMap<QString, QString> &fields);
    void captureHangDump(QMap<QString, QString> &fields, ResponseType responseType, const QString &traceId);
    void writeBlockInfo(const QMap<QString, QString> &fields, const QVector<QMap<QString, QString>> &nodes,
                        bool isDeadLock, const QString &traceId);
    void writeStackWalkFiles(const QString &appType, const QString &traceId);
    void writeHighFreqStackWalkFiles(const QString &appType, const QString &traceId);
    // 0 when the recorder stopped; the recorder's own code, or one of
    // TraceStopResult's when it could not be asked.
    int stopTraceRecording(const QString &traceId);

    // A start's reset of the run counters.
    void resetCounters();

private:
    friend class KMonitorTestPeer;
    class Report;

    void reportResponseEvent(int hangSeconds, ResponseType responseType, Report &report);
    void reportLagEvent(QMap<QString, QString> &fields, Report &report);
    void reportInfoEvent(QMap<QString, QString> &fields, ResponseType responseType, Report &report);
    void addEnvironmentFacts(QMap<QString, QString> &fields, const KHostFacts &facts);
    void captureHangDump(QMap<QString, QString> &fields, ResponseType responseType, Report &report);
    void writeBlockInfo(const QMap<QString, QString> &fields, const QVector<QMap<QString, QString>> &nodes,
                        bool isDeadLock, const Report &report);
    void writeStackWalkFiles(const QString &appType, Report &report);
    void writeHighFreqStackWalkFiles(const QString &appType, Report &report);
    KHostFacts readHostFacts();
    // Where every report begins, the entry's and each step's on its own:
    // on the monitor thread, with a trace identifier (the one check), or
    // not at all.
    void begin(const QString &traceId, const std::function<void(Report &)> &step);

    ProcessPerformanceMonitor &m_monitor;
    const KMonitorRun &m_run;
    const KCallStackSampler &m_sampler;
    quint32 m_responseEventCount = 0;
    quint32 m_lagEventCount = 0;
    quint32 m_dumpCount = 0;
};

// One report under way: its trace identifier (never empty) and the host's
// facts, read at their first use and kept for the rest of the report.
class KHangReport::Report
{
public:
    Report(KHangReport &owner, const QString &traceId) : traceId(traceId), m_owner(owner) {}

    const QString traceId;

    const KHostFacts &facts()
    {
        if (!m_factsRead) {
            m_facts = m_owner.readHostFacts();
            m_factsRead = true;
        }
        return m_facts;
    }

private:
    KHangReport &m_owner;
    KHostFacts m_facts;
    bool m_factsRead = false;
};

// Why the trace recorder could not be asked to stop (its own codes are
// passed on as they are).
enum TraceStopResult {
    TraceStopped = 0,
    TraceRecorderMissing = -5,
    TraceNotRecording = -6,
    TraceStopEntryMissing = -7,
};
