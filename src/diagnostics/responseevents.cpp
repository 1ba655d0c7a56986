// Not built yet: response-timeout events.
#include "plugin/processperformancemonitor.h"

// Empty bodies: calls to these three report methods do nothing and leave their reference arguments
// unchanged.
void ProcessPerformanceMonitor::reportResponseEvent(int, int, QString &) {}
void ProcessPerformanceMonitor::reportLagEvent(QMap<QString, QString> &, QString) {}
void ProcessPerformanceMonitor::reportInfoEvent(QMap<QString, QString> &, int, QString) {}
