// Not built yet: the monitoring loop.
#include "plugin/processperformancemonitor.h"

void ProcessPerformanceMonitor::run() {}
