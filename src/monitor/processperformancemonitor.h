// The monitor thread object: the QThread shell of a monitoring run. It keeps
// the run record, starts and stops the run, runs the loop in run() and hands
// a hang over to its hang report (KHangReport) and a confirmed over-limit to
// its over-limit owner (KOverLimit).
//
// Threads: startMonitoring() runs on the starting host thread before the
// thread starts, and the controller's lifecycle lets only one caller start
// or stop a thread object at a time; run() and everything it calls run on
// the monitor thread (checkOnMonitorThread() checks it in every build);
// requestStop() may come from any thread and takes stopMutex, which comes
// after the lifecycle's mutex. The run record (monitor/monitorrun.h) is
// written by the start before QThread::start and by the run's set-up, the
// counters and sampled values only by the monitor thread, so none needs a
// lock; the running flag is atomic because the stop side writes it while
// the loop reads it. No data member is public: tests reach them through
// their peer (KMonitorTestPeer).
#pragma once

#include <QList>
#include <QMap>
#include <QHash>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

#include "monitor/hangreport.h"
#include "monitor/monitoredproperty.h"
#include "monitor/monitorrun.h"
#include "monitor/overlimit.h"
#include "monitor/responsetype.h"
#include "monitor/passpause.h"
#include "base/threadannotations.h"
#include "base/threadbinding.h"
#include "stack/callstacksample.h"
#include "stack/callstacksampler.h"


class KProbeWorld;

class ProcessPerformanceMonitor : public QThread
{
    Q_OBJECT
public:
    ProcessPerformanceMonitor();
    ~ProcessPerformanceMonitor() override;

    // --- lifecycle (controller) ---
    // What startMonitoring answers, unless a "restarthelper" start answers
    // with the helper's code.
    enum StartResult {
        Started = 0,
        // No arguments for this application: nothing started, settings
        // group unchanged.
        NoArgumentsForApplication = 1,
        AlreadyRunning = 2,
    };
    // A StartResult, or with "restarthelper" the helper's code. arm, when
    // given, sets the running flag right before QThread::start and answers
    // false when a stop came during the start: then nothing is started and
    // the answer is still Started (stopped before the first pass). Without
    // it the flag is set here.
    int startMonitoring(const QString &commandLine, const std::function<bool()> &arm = std::function<bool()>());
    // Clears `running` under stopMutex and wakes a pause; with
    // clearExitRecord also removes this process's exit record of a main
    // application, after the mutex is released. Any thread; failures of the
    // removal are not reported.
    void requestStop(bool clearExitRecord);
    // True only once the post actions have passed their commit point: from
    // then on the sequence runs to its end and the process ends itself within
    // committedStepsBoundMs. A stopper that finds the thread still running at
    // its bound waits that much longer instead of giving up. Any thread.
    bool endCommitted() const { return m_endCommitted.load(); }
    // The longest the steps after the commit point may take: the restart
    // ticket's "committed" mark, the end report and the host-interface call
    // (the host's own code) and the self-termination. Measured at 28-32 ms
    // from the commit to the process's end under Wine; four seconds leaves
    // the host's two calls room on a busy machine while keeping a "Do" or a
    // quit that meets it bounded to about five.
    static const int committedStepsBoundMs = 4000;
    // Test seam: runs on the monitor thread at the start of every pass, as
    // a step of the pass would (null: none).
    static void setPassHookForTesting(void (*hook)());

    // The pause between passes: waits up to ms, returns early when a stop
    // is requested (or at once when `running` is already false). Monitor
    // thread only.
    void pauseBetweenPasses(int ms);
    // The monitor-thread operations' check, in every build (run() and those
    // operations call it at their entry). It holds on the thread run() was
    // last bound to (its first line binds it), and on this object's own
    // thread whatever run() an override gives it. Before any run the object
    // is bound to the thread that made it: the one that owns its data until
    // a thread takes it over, so a test's own-thread use of a never-started
    // object is legal, and any other thread is a miss. After a run the dead
    // monitor thread stays bound: nothing may use run data then. A miss
    // writes a counted line to the suite's log (base/threadbinding.h) and
    // goes on: it never asserts, throws or ends the host.
    void checkOnMonitorThread() const
    {
        if (!m_monitorThread.holdsCurrentThread() && QThread::currentThread() != this)
            reportThreadMiss(m_monitorThread, "monitor-thread operation", __builtin_return_address(0));
    }

    // The commit point of the post actions' self-termination, on the
    // monitor thread: under stopMutex, so that a stop and the commit are
    // ordered. True (and endCommitted() from then on) when no stop came
    // first; false when one did, and nothing is committed. After a true
    // answer the process ends itself, whatever stop follows, and a stopper
    // that sees endCommitted() waits for that instead of ending the thread.
    bool commitEnd();

    // --- log ---
    // A "Warning" line in the suite's log, only when logEnabled.
    void logWarning(const QString &message);

    // --- host application ---
    // The run record's application type, determined from the application
    // object's name and the command line when the start did not set it,
    // and kept from then on.
    QString applicationType();

    // --- properties and over-limits ---
    bool setUpProperties();
    bool sampleAll(bool accumulate);
    bool evaluateAverages();
    // The over-limit of the sampled properties (KOverLimit, monitor/overlimit.h).
    void sendOverLimitInfo(const QString &postAction) { m_overLimit.sendOverLimitInfo(properties, postAction); }
    void runPostActions() { m_overLimit.runPostActions(properties); }

    // --- hang reports (KHangReport, monitor/hangreport.h) ---
    // traceId is the hang's identifier, minted by the probe at the hang's
    // first event; an empty one reports nothing.
    void reportResponseEvent(int hangSeconds, ResponseType responseType, const QString &traceId)
    {
        m_hangReport.reportResponseEvent(hangSeconds, responseType, traceId);
    }
    void addEnvironmentFacts(QMap<QString, QString> &fields) { m_hangReport.addEnvironmentFacts(fields); }
    void captureHangDump(QMap<QString, QString> &fields, ResponseType responseType, const QString &traceId)
    {
        m_hangReport.captureHangDump(fields, responseType, traceId);
    }
    void writeBlockInfo(const QMap<QString, QString> &fields, const QVector<QMap<QString, QString>> &nodes,
                        bool isDeadLock, const QString &traceId)
    {
        m_hangReport.writeBlockInfo(fields, nodes, isDeadLock, traceId);
    }
    void writeStackWalkFiles(const QString &appType, const QString &traceId)
    {
        m_hangReport.writeStackWalkFiles(appType, traceId);
    }
    void writeHighFreqStackWalkFiles(const QString &appType, const QString &traceId)
    {
        m_hangReport.writeHighFreqStackWalkFiles(appType, traceId);
    }
    int stopTraceRecording(const QString &traceId) { return m_hangReport.stopTraceRecording(traceId); }

    // --- restart (KOverLimit, over restart/restart_win.h) ---
    // The restart as the run record's restart settings configure it,
    // logged through logWarning.
    bool mayRestart() { return m_overLimit.mayRestart(); }
    bool launchRestartHelper() { return m_overLimit.launchRestartHelper(); }
    // The helper run of a "restarthelper" start, on the starting thread;
    // the event loop ends with its code a second later.
    int runRestartHelper();

    // The running flag, set right before the thread starts and cleared by
    // a stop. Any thread.
    bool running() const { return m_running.load(); }
    // Sets the running flag for a start (the controller's arm step, right
    // before QThread::start). Any thread.
    void arm() { m_running = true; }

protected:
    void run() override;

protected slots:
    void exitHelper();

private:
    friend class KMonitorTestPeer;
    class WindowProbeWorld;
    class PropertySamplerWorld;

    // The probe's questions answered for the real user-interface thread
    // (probe_win.cpp).
    std::unique_ptr<KProbeWorld> makeProbeWorld(quint32 stackTolerance);

    std::atomic<bool> m_running{false};
    KMonitorRun m_run;
    // The sampled properties: the set-up's copy whose values, averages and
    // limits the sampler moves.
    QList<MonitoredProperty> properties;
    qint32 exitCode = 0;

    // Guards the write of `m_running` against the pause's wait on m_stopWake,
    // so a stop never slips between the pause's check and its wait. Held for
    // nothing else: no registry write, no log line. A slim system lock, not
    // a QMutex: the pause's wait is the idle monitor's whole cost.
    KSlimLock stopMutex LAGSCOUT_ACQUIRED_AFTER(KMonitorLifecycle::m_mutex);

    KCallStackSampler sampler;
    KCallStackSample sample; // the last stack-sampling result
    KHangReport m_hangReport{*this, m_run, sampler};
    KOverLimit m_overLimit{*this, m_run};
    // The pause between two passes of the loop; every interval of the loop
    // counts passes, so tests shorten it to see sixty passes in a second.
    int m_passIntervalMs = 1000;

    KSlimCondition m_stopWake LAGSCOUT_GUARDED_BY(stopMutex); // woken by requestStop
    // Set once by commitEnd(), under stopMutex; never cleared: the process
    // is ending.
    std::atomic<bool> m_endCommitted{false};
    KThreadBinding m_monitorThread; // see checkOnMonitorThread()
};
