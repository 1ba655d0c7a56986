// Not built yet: process metrics.
#include "monitor/processmetrics.h"

KProcessMetrics::KProcessMetrics(quint32) {}
KProcessMetrics::~KProcessMetrics() = default;
quint32 KProcessMetrics::cpuUsage(quint32) { return 0; }
QString KProcessMetrics::value(MetricId) { return {}; }
quint32 KProcessMetrics::privateMegabytes() { return 0; }
KProcessCpuMeter::KProcessCpuMeter(quint32) {}
KProcessCpuMeter::~KProcessCpuMeter() = default;
void KProcessCpuMeter::begin() {}
void KProcessCpuMeter::end() {}
quint32 KProcessCpuMeter::usage() const { return 0; }
qint64 processCpuTime(void *) { return 0; }
qint32 processorCount() { return 0; }
QMap<quint32, quint64> threadCpuUsage(quint32) { return {}; }
quint32 totalVirtualMegabytes() { return 0; }
bool processVirtualSize(void *, quint32 &size) { size = 0; return false; }
QString memoryStatusText() { return {}; }
