// Not built yet: dump capture.
#include "diagnostics/dumpcapture.h"
#include "plugin/processperformancemonitor.h"

void ProcessPerformanceMonitor::captureHangDump(QMap<QString, QString> &, int, QString) {}
void runDumper(const QString &, const QString &) {}
QString dumperPath() { return {}; }
QStringList dumperArguments(quint32, const QString &, const QString &) { return {}; }
