// Not built yet: restart helper.
#include "restart/restarthelper.h"
#include "plugin/processperformancemonitor.h"

bool ProcessPerformanceMonitor::mayRestart() { return false; }
bool ProcessPerformanceMonitor::launchRestartHelper() { return false; }
int ProcessPerformanceMonitor::runRestartHelper() { return 101; }
QString ownModulePath() { return {}; }
QString quoteIfNeeded(const QString &text) { return text; }
