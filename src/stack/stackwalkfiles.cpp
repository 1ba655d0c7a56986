// Not built yet: stack-walk and crash-info documents.
#include "plugin/processperformancemonitor.h"

void ProcessPerformanceMonitor::writeStackWalkFiles(QString &, QString &) {}
void ProcessPerformanceMonitor::writeHighFreqStackWalkFiles(QString &, QString &) {}
int ProcessPerformanceMonitor::stopTraceRecording(const QString &) { return -5; }
