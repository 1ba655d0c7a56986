// Not built yet: environment facts.
#include "environment/environmentfacts.h"
#include "plugin/processperformancemonitor.h"

void ProcessPerformanceMonitor::addEnvironmentFacts(QMap<QString, QString> &) {}
QString suiteVersion() { return {}; }
QString launchDriveType() { return {}; }
QString systemDriveType() { return {}; }
QString driveTypeName(const QString &) { return {}; }
QString fixedDriveKind(const QString &) { return {}; }
QString fixedDriveKindFromDescriptor(const QByteArray &, int) { return {}; }
bool descriptorSaysSsd(const QByteArray &) { return false; }
QString openDocumentId(const QString &) { return {}; }
QString openDocumentIdFromSegment(const char *, int) { return {}; }
void notifyCoreRecovered(const QString &) {}
int restartAppFlag() { return -1; }
