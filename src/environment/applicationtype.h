// Which application of the suite is monitored, and its own arguments in a
// command line shared by several applications, and the two start-up status
// events. Nothing here reports an error: an unknown application gives an
// empty type, a missing group an empty argument string, and a missing
// setting or telemetry service suppresses the event.
//
// Threads: the status events and the first type lookup run on the thread
// that starts monitoring, before the monitor thread runs.
#pragma once

#include <QString>
#include <QStringList>

QStringList coreTypes();  // "orbiel", "zyn", "zyncalc", "zynshow", <type 3 name>, "pictor"
QStringList knownTypes(); // the core types, "zynoffice", "cirro", "zyninfo"

// The three main applications, "zyn", "zyncalc" and "zynshow", compared
// exactly (a caller to whom case does not matter lower-cases the name):
// they keep an exit record and document counters per process, and write the
// memory line.
inline bool isMainApplication(const QString &name)
{
    return name == QLatin1String("zyn") || name == QLatin1String("zyncalc") || name == QLatin1String("zynshow");
}

// The type for an application name and process command line (the decision
// behind ProcessPerformanceMonitor::applicationType, over values).
QString determineApplicationType(const QString &applicationName, const QString &processCommandLine);

// The argument string of the first "types!arguments" group naming appType
// (or "common" for a core type); empty when none matches.
QString selectArguments(const QString &commandLine, const QString &appType);

// Only in the suite's shell ("zynoffice"): "stability_knixieenablefail" when
// the add-in is enabled, and "stability_tracecap_status" once per status the
// trace recorder left in its settings group.
void postAddinStatusEvent();
void postTraceRecorderStatusEvent();
