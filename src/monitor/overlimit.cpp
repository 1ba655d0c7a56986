// Not built yet: over-limit report and post actions.
#include "plugin/processperformancemonitor.h"

void ProcessPerformanceMonitor::sendOverLimitInfo(const QString &) {}
void ProcessPerformanceMonitor::postOverLimitEvent(QHash<QString, QString> &) {}
void ProcessPerformanceMonitor::runPostActions() {}
