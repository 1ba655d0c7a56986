// Not built yet: block-info file and registry snapshot.
#include "diagnostics/blockinfo.h"
#include "plugin/processperformancemonitor.h"

void ProcessPerformanceMonitor::writeBlockInfo(const QMap<QString, QString> &, const QVector<QMap<QString, QString>> &,
                                               bool, const QString &) {}
void exportRegistryKey(const QString &, QString &, quint32) {}
