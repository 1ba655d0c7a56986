// The over-limit: its owner (KOverLimit), and the report and post actions
// as decisions over values: which outcome a confirmed over-limit names,
// which fields the "stability_procmon" event carries, and which steps a
// confirmed over-limit takes, property by property. The steps themselves
// (dump, debugger output, restart, the host's end call, termination) go
// through PostActionEffects, which overlimit_win.cpp implements on the real
// process and a test implements as a recorder, so the whole table runs
// in-process without ending anything.
//
// A stop of the monitor thread may come at any moment of the post actions.
// The self-termination has one commit point, right before "sendEndInfo":
//
// - Before it, a stop leaves no trace. Each step that leaves something
//   behind (a dump, the restart request, the removal of the cloud-service
//   entries) looks at the stop first and is skipped after one; a stop that
//   comes after the restart request or the removal, the 3 s pause included,
//   takes those back exactly (withdrawEnd()): the helper cancelled through
//   its ticket, only this request's time taken out of the restart record,
//   the entries put back with their type and bytes unless another writer
//   changed them meanwhile. The process goes on as if the over-limit's end
//   had never begun (a dump already written stays: it is a report, not an
//   end).
// - The commit point itself (commitEnd()) is decided against the stop under
//   the stop's own lock, so exactly one of the two wins.
// - After it, the end runs to its last step (sendEndInfo, the host
//   interface, termination) and looks at no stop: "sendEndInfo" is the first
//   step whose effect belongs to the host (it may begin its own end), which
//   no take-back of ours can reach. A stopper that finds the end committed
//   waits for the process to end instead of ending the thread.
//
// Why there: the pause is the one long step, and it stays cancellable, so a
// stop of the host ("Do" messages, the quit) waits at most for the short
// steps after the commit; and everything before it is this library's own
// doing, which it can put back exactly.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>

#include "monitor/monitoredproperty.h"

class ProcessPerformanceMonitor;
struct KMonitorRun;
struct KRestartRequest;

// The outcome named in an over-limit report: the first property marked over
// its limit and terminable decides between "restart" (restartAllowed says
// yes; it is asked only then) and "kill"; without one, "reportonly".
QString choosePostAction(const QList<MonitoredProperty> &properties, const std::function<bool()> &restartAllowed);

// The fields up to "postact": last values of the first property of each
// reported metric ("-1" when none is monitored), "memprivatebytesnow" =
// totalVirtualMb when "MEM_PRIVATEBYTES" is monitored, "overlimit" = names of
// the over-limit properties joined by "|", "postact" when not empty.
// "CPU_TIME" is never reported.
QHash<QString, QString> overLimitFields(const QList<MonitoredProperty> &properties, const QString &postAction,
                                        quint32 totalVirtualMb);

// The fields added when the event is posted; times is the counter after
// counting this event.
void addOverLimitPostFields(QHash<QString, QString> &fields, const QString &appType, quint32 times,
                            qint32 logicalProcessors);

// The text the debugger sees when it keeps the process from ending itself.
extern const wchar_t kDebuggerSkipMessage[];

class PostActionEffects
{
public:
    virtual ~PostActionEffects() = default;
    virtual void log(const QString &message) = 0;
    // True once a stop of the monitor thread has been requested.
    virtual bool stopRequested() = 0;
    // The per-process "zyniu" switch; when set every dump is taken.
    virtual bool alwaysDump() = 0;
    // The "dumppercent" gate, drawn once per dumpable property.
    virtual bool dumpGatePasses() = 0;
    virtual void requestDump(const QString &tag) = 0;
    virtual bool debuggerPresent() = 0;
    virtual void tellDebugger(const wchar_t *message) = 0;
    virtual bool mayRestart() = 0;
    virtual bool launchRestartHelper() = 0;
    virtual void removeFromCloudServiceLists() = 0;
    // Waits up to ms; false when a stop request ended the wait.
    virtual bool pause(int ms) = 0;
    // The commit point: true when the end is committed (no stop came
    // first); from then on the end runs to termination. False: a stop came
    // first, nothing is committed.
    virtual bool commitEnd() = 0;
    // Takes back what the self-termination did so far (the restart request
    // with its record, the removal of the cloud-service entries), after a
    // stop came before the commit point.
    virtual void withdrawEnd() = 0;
    virtual void sendEndInfo() = 0;
    virtual void callHostInterface() = 0;
    // Ends the process; returns only when the implementation does not really
    // end it (tests).
    virtual void terminate() = 0;
};

// Carries out the post actions of every over-limit property in list order.
// Returns true when it called terminate() (then nothing after that property
// is processed); false when every property was handled without ending, or
// a stop request before the commit point ended the post actions.
bool runPostActionSteps(const QList<MonitoredProperty> &properties, PostActionEffects &effects);

// The over-limit owner: what a confirmed over-limit does on the real
// process, from the sampler's confirmation to the report and the post
// actions, with the run's restart settings handed to restart/ and the
// report counter of the run (reset at every start). Monitor thread only
// (overlimit_win.cpp); the thread object answers its thread check, its log,
// its stop, its pause and the end's commit point.
class KOverLimit
{
public:
    KOverLimit(ProcessPerformanceMonitor &monitor, const KMonitorRun &run);

    // The one entry: names the outcome, reports it and runs the post
    // actions of the properties the averages marked.
    void confirmOverLimit(const QList<MonitoredProperty> &properties);

    void sendOverLimitInfo(const QList<MonitoredProperty> &properties, const QString &postAction);
    void runPostActions(const QList<MonitoredProperty> &properties);

    // The restart as the run record's restart settings configure it,
    // logged through the thread object's log.
    bool mayRestart();
    bool launchRestartHelper();

    // A start's reset of the run counter.
    void resetCounters() { m_overLimitEventCount = 0; }

private:
    friend class KMonitorTestPeer;
    class ProcessPostActions;

    void postOverLimitEvent(QHash<QString, QString> &fields);
    bool requestRestart(KRestartRequest &request, const std::function<bool()> &stopRequested);
    // The restart's share of the end's commit point (the helper may act).
    void commitRestart(KRestartRequest &request);
    void withdrawRestart(KRestartRequest &request);
    std::function<void(const QString &)> restartLog();

    ProcessPerformanceMonitor &m_monitor;
    const KMonitorRun &m_run;
    quint32 m_overLimitEventCount = 0;
};
