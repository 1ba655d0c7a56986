// Not built yet: monitored properties.
#include "monitor/monitoredproperty.h"
#include "plugin/processperformancemonitor.h"

QString metricName(MetricId) { return {}; }
QString metricLimitKey(MetricId) { return {}; }
MetricId metricIdByName(const QString &) { return MetricNone; }
bool ProcessPerformanceMonitor::setUpProperties() { return false; }
bool ProcessPerformanceMonitor::sampleAll(bool) { return false; }
bool ProcessPerformanceMonitor::evaluateAverages() { return false; }
