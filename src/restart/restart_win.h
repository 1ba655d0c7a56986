// The restart helper's Win32 and registry edges. The quota check and the
// launch (restartAllowed, requestRestart) run on the monitor thread of the
// application that is about to end itself; the helper run
// (restartHelperRun) runs in a process-style run of the launcher, on the
// thread that called the start, and blocks it while it waits for the old
// process: up to 30 s, then, if it had to end it, up to 10 s more. The
// over-limit owner calls these in monitor/overlimit_win.cpp.
// The decisions live in restart/restart.h.
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>

#include <windows.h>

#include "restart/restart.h"
#include "settings/rawregistry.h"

// Where the restart steps tell what they did: the run's log.
using KRestartLogFn = std::function<void(const QString &)>;

// What a restart request left behind, so that a stop that comes before the
// end's commit point can take it back exactly.
struct KRestartRequest {
    KRegistryTakeBack record; // "restartedTimes" of the application group: before, and as written
    quint64 appendedTime = 0; // the time this request added to the record; 0: none
    QString ticket;           // the started helper's ticket; empty: no helper to cancel
};

// The helper's ticket: a value named by a fresh identifier under the plug-in
// key's "restartRequests" subkey, written before the helper is started and
// passed to it as "-restartticket=<identifier>". The helper ends or
// relaunches the old process only once the ticket says "committed", which
// the old process writes at its end's commit point and never takes back; a
// removed ticket is a cancelled request, and the helper then exits with
// RestartHelperCancelled without touching anything. The helper removes its
// ticket when it is done. A number alone cannot do this: the launcher that
// starts the helper gives no process identifier, and a number names another
// process once its own has ended.
enum class RestartTicketState { Absent, Pending, Committed };
QString restartTicketKeyPath();
// A ticket as the option carries it: a braceless identifier, 36 characters
// of hexadecimal digits and dashes. Anything else is refused.
bool validRestartTicket(const QString &ticket);
RestartTicketState restartTicketState(const QString &ticket);
bool writeRestartTicket(const QString &ticket, RestartTicketState state);

// The ticket option of a helper run; a run without it (the launcher's
// command line as the suite has always built it) does what it always did.
struct KRestartTicketOption {
    bool given = false;
    QString value;
};

// How often a helper with a ticket looks at it while it waits.
constexpr quint32 kRestartTicketPollMs = 100;

// Whether config allows a restart now: configured, and the restart record
// of the application group leaves quota in config's window (no record: yes).
// Logs the reason or the quota left.
bool restartAllowed(const RestartConfig &config, const KRestartLogFn &log);

// The restart request of config: counts it in the record, writes the
// helper's ticket as pending, then starts the helper with the expanded
// command and the ticket. The stop request is looked at before each of the
// two steps that leave something behind (the record, the helper); a stop
// that comes while the helper is being started takes both back at once.
// request says what is left to take back. False when nothing was started
// (not configured, stopped, no ticket could be written, or the start failed).
bool requestRestart(const RestartConfig &config, KRestartRequest &request,
                    const std::function<bool()> &stopRequested, const KRestartLogFn &log);
// The end's commit point for the restart: the ticket says "committed", so
// the helper may end and relaunch this process. Never taken back.
void commitRestart(KRestartRequest &request, const KRestartLogFn &log);
// Before the commit point only: cancels the helper (its ticket removed, so it
// neither ends nor relaunches anything, wherever it is), then takes this
// request's time out of the record. The record comes back byte for byte
// while it is still as this request wrote it; after another writer's change
// only the time this request appended is removed. Logs what it did.
// Idempotent.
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
// RestartHelperBadCommand and log gets the reason. With a ticket, the run
// looks at it while it waits and acts only on a committed one: a cancelled
// request (ticket gone), one never committed by the time the old process
// ended or the wait ran out, and a malformed ticket end the run with
// RestartHelperCancelled, the old process neither ended nor relaunched.
// Returns a RestartHelperResult.
int restartHelperRun(const QString &waitPidOption, const QString &procCmdOption,
                     quint32 waitMs = kRestartWaitForOldProcessMs, KTerminateProcessFn terminate = nullptr,
                     quint32 endWaitMs = kRestartWaitAfterTerminateMs,
                     const KRestartLogFn &log = {}, const KRestartTicketOption &ticket = {});
