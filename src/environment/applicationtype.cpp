// Not built yet: application identification.
#include "environment/applicationtype.h"
#include "plugin/processperformancemonitor.h"

QString ProcessPerformanceMonitor::applicationType() { return appType; }
QStringList coreTypes() { return {}; }
QStringList knownTypes() { return {}; }
QString determineApplicationType(const QString &, const QString &) { return {}; }
QString selectArguments(const QString &, const QString &) { return {}; }
void postAddinStatusEvent() {}
void postTraceRecorderStatusEvent() {}
