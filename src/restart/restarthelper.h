// The restart helper's Win32 and registry edges. The quota check and the
// launch (ProcessPerformanceMonitor::mayRestart/launchRestartHelper) run on
// the monitor thread of the application that is about to end itself; the
// helper run (runRestartHelper) runs in a process-style run of the launcher,
// on the thread that called the start, and blocks it for at most 30 s while
// it waits for the old process. The decisions live in restart/restartquota.h.
#pragma once

#include <QString>
#include <QtGlobal>
#include <QList>

#include "restart/restartquota.h"

// Full path of this library's file; empty when the system cannot tell.
// Kept for the life of the process once known.
QString ownModulePath();
QString quoteIfNeeded(const QString &text);

// The helper run for the values of the options "waitpid" and "proccmd":
// waits up to 30 s for that process (ending it after that), then starts the
// decoded command detached. Returns a RestartHelperResult.
int restartHelperRun(const QString &waitPidOption, const QString &procCmdOption);
