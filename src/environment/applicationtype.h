// Which application of the suite is monitored, and its own arguments in a
// command line shared by several applications.
#pragma once

#include <QString>
#include <QStringList>

QStringList coreTypes();  // "orbiel", "zyn", "zyncalc", "zynshow", <type 3 name>, "pictor"
QStringList knownTypes(); // the core types, "zynoffice", "cirro", "zyninfo"

// The type for an application name and process command line (the decision
// behind ProcessPerformanceMonitor::applicationType, over values).
QString determineApplicationType(const QString &applicationName, const QString &processCommandLine);

// The argument string of the first "types!arguments" group naming appType
// (or "common" for a core type); empty when none matches.
QString selectArguments(const QString &commandLine, const QString &appType);

void postAddinStatusEvent();
void postTraceRecorderStatusEvent();
