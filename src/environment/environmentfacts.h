// Facts about the application and the machine that go with every hang
// report, and the recovery notification to the suite's core.
//
// Threads: the facts and the cached drive and version queries run on the
// monitor thread; the caches are filled with thread-safe one-time
// initialisation. notifyCoreRecovered runs on the application object's
// thread, queued there by the monitoring loop.
//
// Failures are quiet and give the field's default: an empty text for the
// version, the drive types and the open-document identifier, "DRIVE_FIXED"
// from fixedDriveKind, 0 for the process stage and -1 for the restart flag.
// The suite's modules are used only when they are already loaded.
#pragma once

#include <QByteArray>
#include <QString>

class QObject;

// The version of this monitor that its events and documents carry.
inline QString monitorVersion() { return QStringLiteral("1.09"); }
QString suiteVersion();
QString launchDriveType();
QString systemDriveType();
QString driveTypeName(const QString &rootPath);
// The name of a GetDriveTypeW result; a fixed drive (3) gives "DRIVE_FIXED"
// here, which driveTypeName refines through fixedDriveKind.
QString driveTypeNameForCode(unsigned driveType);
QString fixedDriveKind(const QString &rootPath);
// "\\.\C:" for a root path that starts with a drive letter, else empty.
QString volumeDevicePath(const QString &rootPath);
// The decision of fixedDriveKind over a storage device descriptor's bytes
// (vendor, product) and the seek-penalty answer: seekPenalty is -1 when the
// query failed, else 0 or 1.
QString fixedDriveKindFromDescriptor(const QByteArray &descriptor, int seekPenalty);
// True when the descriptor's vendor text names NVMe or its product text an
// SSD. Offsets and texts are read only inside the descriptor's bytes.
bool descriptorSaysSsd(const QByteArray &descriptor);
QString openDocumentId(const QString &appType);
// The text of a shared segment, read up to its first NUL or its size; empty
// unless it is a UUID.
QString openDocumentIdFromSegment(const char *data, int size);
void notifyCoreRecovered(const QString &appType);
// Queues notify(appType) to target's thread without waiting for it. The call
// is delivered from Qt's event dispatch, which on Windows runs inside a
// window procedure called by the system: whatever notify throws is caught
// there and dropped (the notification is best effort), never let through.
using RecoveryNotify = void (*)(const QString &appType);
void postRecoveryNotification(QObject *target, const QString &appType, RecoveryNotify notify = notifyCoreRecovered);
// "restartapp": whether the suite started this process as a relaunch, as
// korbiel.dll says; the numbers are the field's values.
constexpr int kRestartAppYes = 1;
constexpr int kRestartAppNo = 0;
constexpr int kRestartAppUnknown = -1; // korbiel.dll cannot be asked
int restartAppFlag();
// "procstage": the answer of qmx.dll, or kProcessStageUnknown when it cannot
// be asked.
constexpr int kProcessStageUnknown = 0;
int processStage();
