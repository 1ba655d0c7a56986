// The crash-dump program of a hang: its command line, its start and its
// bounded wait (the dump step that uses it is the thread object's
// captureHangDump, monitor/hangreport.cpp). Runs on the monitor thread, which
// waits for the dump program (at most 15 s, then it is killed).
// Failure results: nothing is reported; a dump program that cannot start
// goes unnoticed.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Starts the crash-dump program for this process with tag ("PERF_...") and
// the trace identifier, waits up to 15 s, or until stopRequested (looked at
// every 50 ms) answers true, and then kills and reaps a dumper that still
// runs. When the runtime refuses the program, it cannot be started, or a
// stop was requested before the start, removes %TEMP%\traceId instead
// (never any other directory: see isPlainTraceDirectoryName).
// A wait the system could not make is logged (through log, when given),
// and the dumper killed and reaped.
void runDumper(const QString &tag, const QString &traceId, const std::function<bool()> &stopRequested = {},
               const std::function<void(const QString &)> &log = {});

// The dump tag "PERF_<condition>".
QString dumpTag(const QString &condition);

QString dumperPath();
QStringList dumperArguments(quint32 processId, const QString &tag, const QString &traceId);

// True when traceId can only name an entry directly inside the temporary
// directory: not empty, no path separator, no drive colon, no "..".
bool isPlainTraceDirectoryName(const QString &traceId);

// Removes %TEMP%\traceId with its content when traceId is a plain name and
// the entry exists; false when nothing was removed.
bool removeBlockInfoDirectory(const QString &traceId);

// How long the dump program may run before it is killed.
constexpr int dumperTimeoutMs = 15000;
