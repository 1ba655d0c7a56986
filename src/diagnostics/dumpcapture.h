#pragma once

#include <QString>
#include <QStringList>

// Starts the crash-dump program for this process with tag ("PERF_...") and
// the trace identifier, waits up to 15 s and kills it after that. When the
// runtime refuses the program, removes %TEMP%\traceId instead.
void runDumper(const QString &tag, const QString &traceId);

QString dumperPath();
QStringList dumperArguments(quint32 processId, const QString &tag, const QString &traceId);
