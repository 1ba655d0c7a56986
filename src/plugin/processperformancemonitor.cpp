// Not built yet: the thread object's lifecycle (start, stop, exit helper).
#include "plugin/processperformancemonitor.h"
#include "monitor/processmetrics.h"

ProcessPerformanceMonitor::ProcessPerformanceMonitor() = default;
ProcessPerformanceMonitor::~ProcessPerformanceMonitor() = default;
int ProcessPerformanceMonitor::startMonitoring(const QString &) { return 1; }
void ProcessPerformanceMonitor::requestStop(bool) { running = false; }
void ProcessPerformanceMonitor::pauseBetweenPasses(int) {}
void ProcessPerformanceMonitor::logWarning(const QString &) {}
void ProcessPerformanceMonitor::exitHelper() {}
