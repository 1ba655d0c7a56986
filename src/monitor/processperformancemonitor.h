// The monitor thread object: the data of one monitoring run for every
// subsystem, and the monitoring loop in run().
//
// Threads: startMonitoring() runs on the starting host thread before the
// thread starts, and the controller's lifecycle lets only one caller start
// or stop a thread object at a time; run() and everything it calls run on
// the monitor thread (checkOnMonitorThread() checks it in every build);
// requestStop() may come from any thread and takes stopMutex, which comes
// after the lifecycle's mutex. The run data below is written by the start
// before QThread::start and afterwards only by the monitor thread, so it
// needs no lock; `running` is atomic because the stop side writes it while
// the loop reads it.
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

#include "monitor/monitoredproperty.h"
#include "monitor/responsetype.h"
#include "base/commandlineparser.h"
#include "monitor/passpause.h"
#include "base/threadannotations.h"
#include "base/threadbinding.h"
#include "stack/callstacksample.h"
#include "stack/callstacksampler.h"

class KProcessMetrics;
class KProcessCpuMeter;
struct KRestartRequest;

class ProcessPerformanceMonitor : public QThread
{
    Q_OBJECT
public:
    ProcessPerformanceMonitor();
    ~ProcessPerformanceMonitor() override;

    // --- lifecycle (controller) ---
    // 0 started; 1 no arguments for this application (nothing started,
    // settings group unchanged); 2 already running; with "restarthelper"
    // the helper's code. arm, when given, sets the running flag right before
    // QThread::start and answers false when a stop came during the start:
    // then nothing is started and the answer is still 0 (started, and
    // stopped before the first pass). Without it the flag is set here.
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
    QString applicationType();

    // --- properties and over-limits ---
    bool setUpProperties();
    bool sampleAll(bool accumulate);
    bool evaluateAverages();
    void sendOverLimitInfo(const QString &postAction);
    void postOverLimitEvent(QHash<QString, QString> &fields);
    void runPostActions();

    // --- hang reports ---
    // traceId is the hang's identifier, minted by the probe at the hang's
    // first event; an empty one reports nothing.
    void reportResponseEvent(int hangSeconds, ResponseType responseType, const QString &traceId);
    void reportLagEvent(QMap<QString, QString> &fields, const QString &traceId);
    void reportInfoEvent(QMap<QString, QString> &fields, ResponseType responseType, const QString &traceId);
    void addEnvironmentFacts(QMap<QString, QString> &fields);
    void captureHangDump(QMap<QString, QString> &fields, ResponseType responseType, const QString &traceId);
    void writeBlockInfo(const QMap<QString, QString> &fields, const QVector<QMap<QString, QString>> &nodes,
                        bool isDeadLock, const QString &traceId);
    void writeStackWalkFiles(const QString &appType, const QString &traceId);
    void writeHighFreqStackWalkFiles(const QString &appType, const QString &traceId);
    int stopTraceRecording(const QString &traceId);

    // --- restart (restartsteps.cpp, over restart/restart_win.h) ---
    // The restart as configured by restartQuota, restartWindow and
    // restartCommand, logged through logWarning.
    bool mayRestart();
    bool launchRestartHelper();
    bool requestRestart(KRestartRequest &request, const std::function<bool()> &stopRequested);
    // The restart's share of the end's commit point (the helper may act).
    void commitRestart(KRestartRequest &request);
    void withdrawRestart(KRestartRequest &request);
    // The helper run of a "restarthelper" start, on the starting thread;
    // the event loop ends with its code a second later.
    int runRestartHelper();

    // --- run data, in declaration order ---
    std::atomic<bool> running{false};
    KCommandLineParser parser;
    QList<MonitoredProperty> properties;
    QSharedPointer<KProcessMetrics> processMetrics;
    QSharedPointer<KProcessCpuMeter> cpuMeter;
    quint32 restartQuota = 0;
    quint32 restartWindow = 0; // minutes
    QString restartCommand;
    QString appType;
    quint32 uiThreadId = 0;
    quint32 responseEventCount = 0; // run counters, reset at every start
    quint32 lagEventCount = 0;
    quint32 overLimitEventCount = 0;
    quint32 dumpCount = 0;
    qint32 exitCode = 0;
    bool logEnabled = false;

private:
    // Guards the write of `running` against the pause's wait on m_stopWake,
    // so a stop never slips between the pause's check and its wait. Held for
    // nothing else: no registry write, no log line. A slim system lock, not
    // a QMutex: the pause's wait is the idle monitor's whole cost.
    KSlimLock stopMutex LAGSCOUT_ACQUIRED_AFTER(KMonitorLifecycle::m_mutex);

public:
    KCallStackSampler sampler;
    KCallStackSample sample; // the last stack-sampling result
    // The pause between two passes of the loop; every interval of the loop
    // counts passes, so tests shorten it to see sixty passes in a second.
    int passIntervalMs = 1000;

protected:
    void run() override;

protected slots:
    void exitHelper();

private:
    KSlimCondition m_stopWake LAGSCOUT_GUARDED_BY(stopMutex); // woken by requestStop
    // Set once by commitEnd(), under stopMutex; never cleared: the process
    // is ending.
    std::atomic<bool> m_endCommitted{false};
    KThreadBinding m_monitorThread; // see checkOnMonitorThread()
};
