// The restart helper's Win32 and registry edges. The quota check and the
// launch (ProcessPerformanceMonitor::mayRestart/launchRestartHelper) run on
// the monitor thread of the application that is about to end itself; the
// helper run (runRestartHelper) runs in a process-style run of the launcher,
// on the thread that called the start, and blocks it while it waits for the
// old process: up to 30 s, then, if it had to end it, until it is gone.
// The decisions live in restart/restartquota.h.
#pragma once

#include <QString>
#include <QtGlobal>
#include <QList>

#include <windows.h>

#include "restart/restartquota.h"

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

// How the helper ends an old process that outlived its wait; the system's
// TerminateProcess unless a test stands in for it. Like the system's, it may
// return before the process is gone.
using KTerminateProcessFn = BOOL(WINAPI *)(HANDLE process, UINT exitCode);

// The helper run for the values of the options "waitpid" and "proccmd":
// waits up to waitMs for that process, ends it after that and waits until it
// is gone, then starts the decoded command detached. Returns a
// RestartHelperResult.
int restartHelperRun(const QString &waitPidOption, const QString &procCmdOption,
                     quint32 waitMs = kRestartWaitForOldProcessMs, KTerminateProcessFn terminate = nullptr);
