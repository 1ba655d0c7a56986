// Facts about the application and the machine that go with every hang
// report, and the recovery notification to the suite's core.
#pragma once

#include <QByteArray>
#include <QString>

QString suiteVersion();
QString launchDriveType();
QString systemDriveType();
QString driveTypeName(const QString &rootPath);
QString fixedDriveKind(const QString &rootPath);
// The decision of fixedDriveKind over a storage device descriptor's bytes
// (vendor, product) and the seek-penalty answer: seekPenalty is -1 when the
// query failed, else 0 or 1.
QString fixedDriveKindFromDescriptor(const QByteArray &descriptor, int seekPenalty);
bool descriptorSaysSsd(const QByteArray &descriptor);
QString openDocumentId(const QString &appType);
// The text of a shared segment, read up to its first NUL or its size.
QString openDocumentIdFromSegment(const char *data, int size);
void notifyCoreRecovered(const QString &appType);
// "restartapp": 1, 0, or -1 when korbiel.dll cannot be asked.
int restartAppFlag();
