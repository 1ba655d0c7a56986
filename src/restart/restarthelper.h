// The restart helper's Win32 and registry edges. The quota check and the
// launch (restartAllowed, requestRestart) run on the monitor thread of the
// application that is about to end itself; the helper run
// (restartHelperRun) runs in a process-style run of the launcher, on the
// thread that called the start, and blocks it while it waits for the old
// process: up to 30 s, then, if it had to end it, up to 10 s more. The
// thread object's steps that call these are monitor/restartsteps.cpp.
// The decisions live in restart/restartquota.h.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <functional>

#include <windows.h>

#include "restart/restartquota.h"

// Where the restart steps tell what they did: the run's log.
using KRestartLogFn = std::function<void(const QString &)>;

// What a restart request left behind, so that a stop that comes before the
// process ends can take it back.
struct KRestartRequest {
    bool recordWritten = false;
    QVariant previousRecord; // "restartedTimes" of the application group before; invalid: none
    qint64 helperPid = 0;    // 0: no helper was started
};

// How long taking back a helper may wait for it to be gone.
constexpr quint32 kRestartHelperEndBoundMs = 500;

// Whether config allows a restart now: configured, and the restart record
// of the application group leaves quota in config's window (no record: yes).
// Logs the reason or the quota left.
bool restartAllowed(const RestartConfig &config, const KRestartLogFn &log);

// The restart request of config: counts it in the record, then starts the
// helper with the expanded command. The stop request is looked at before
// each of the two irreversible steps, writing the record and starting the
// helper; a stop that comes while the helper is being started takes both
// back at once. request says what is left to take back. False when nothing
// was started (not configured, stopped, or the start failed).
bool requestRestart(const RestartConfig &config, KRestartRequest &request,
                    const std::function<bool()> &stopRequested, const KRestartLogFn &log);
// Ends the helper of request (bounded; it is still waiting for this process)
// and puts the record back as it was; logs what it did. Idempotent.
void withdrawRestart(KRestartRequest &request, const KRestartLogFn &log);

// Full path of this library's file; empty when the system cannot tell.
// Kept for the life of the process once known.
QString ownModulePath();

// The arguments after the relaunch command's program, split by the
// system's command-line rules (CommandLineToArgvW): quotes group, \" is a
// quote, "" is an empty argument, runs of blanks separate. Each argument
// arrives in the new process as the old one received it. Empty when the
// system cannot split the text.
QStringList relaunchArguments(const QString &argumentText);

constexpr quint32 kRestartWaitForOldProcessMs = 30000;
// How long the helper waits for the old process to be gone after ending it.
// The system's termination normally completes within milliseconds; a
// process held in the kernel (a driver call, a hung device) can outlast any
// wait, and the helper must not block its launcher for ever.
constexpr quint32 kRestartWaitAfterTerminateMs = 10000;

// How the helper ends an old process that outlived its wait; the system's
// TerminateProcess unless a test stands in for it. Like the system's, it may
// return before the process is gone.
using KTerminateProcessFn = BOOL(WINAPI *)(HANDLE process, UINT exitCode);

// The helper run for the values of the options "waitpid" and "proccmd":
// waits up to waitMs for that process, ends it after that and waits up to
// endWaitMs until it is gone, then starts the decoded command detached.
// An old process that may still run (not gone after its end, or the end or
// a wait failed) is not relaunched beside: the result is then
// RestartHelperBadCommand and log gets the reason. Returns a
// RestartHelperResult.
int restartHelperRun(const QString &waitPidOption, const QString &procCmdOption,
                     quint32 waitMs = kRestartWaitForOldProcessMs, KTerminateProcessFn terminate = nullptr,
                     quint32 endWaitMs = kRestartWaitAfterTerminateMs,
                     const KRestartLogFn &log = {});
