// The over-limit report and the post actions as decisions over values: which
// fields the "stability_procmon" event carries, and which steps a confirmed
// over-limit takes, property by property. The steps themselves (dump, debugger
// output, restart, the host's end call, termination) go through
// PostActionEffects, which overlimit.cpp implements on the real process and a
// test implements as a recorder, so the whole table runs in-process without
// ending anything.
//
// A stop of the monitor thread may come at any moment of the post actions.
// Each irreversible step (a dump, the restart request, the removal of the
// cloud-service entries, the end of the process) looks at the stop request
// first and is skipped after one. A stop that comes after the restart
// request or the removal, during the pause before the end, takes those back
// (withdrawEnd()), so a stop anywhere leaves the process as it would be had
// the stop come just before the post actions' first irreversible step still
// to do. The last look is right before the end itself: from there on the
// process ends.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>

#include "monitor/monitoredproperty.h"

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
    // Takes back what the self-termination did so far (the restart request
    // with its record, the removal of the cloud-service entries), after a
    // stop came before the end.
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
// a stop request ended the post actions.
bool runPostActionSteps(const QList<MonitoredProperty> &properties, PostActionEffects &effects);
