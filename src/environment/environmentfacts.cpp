#include "environment/environmentfacts.h"

#include <QMetaObject>
#include <QObject>

#include "platform/lumo.h"
#include "platform/scopedhandle.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QSharedMemory>
#include <QStorageInfo>
#include <QUuid>

#include <cstring>
#include <cstddef>

#include <windows.h>
#include <winioctl.h>

// ---------------------------------------------------------------------------
// Decisions over values

namespace {

// STORAGE_DEVICE_DESCRIPTOR: VendorIdOffset and ProductIdOffset, both 32-bit.
constexpr int vendorIdOffsetAt = 12;
constexpr int productIdOffsetAt = 16;

quint32 readUInt32(const QByteArray &bytes, int at)
{
    // Subtracting avoids the overflow that at + 4 could cause. With 18 bytes, at 16 leaves 2, so
    // the result is 0, which textAt takes as no text.
    if (at < 0 || bytes.size() - at < 4)
        return 0;
    quint32 value = 0;
    std::memcpy(&value, bytes.constData() + at, sizeof value); // little-endian on every target
    return value;
}

// The NUL-terminated text at offset, cut at the end of the bytes so a bad
// offset or a missing terminator never reads past them.
QByteArray textAt(const QByteArray &bytes, quint32 offset)
{
    // Offset 0 means the device gave no such string; it is also what readUInt32 returns for a
    // short descriptor. Past this test, room is at least 1.
    if (offset == 0 || offset >= quint32(bytes.size()))
        return QByteArray();
    const char *begin = bytes.constData() + offset;
    const int room = bytes.size() - int(offset);
    const void *nul = std::memchr(begin, 0, size_t(room));
    const int length = nul ? int(static_cast<const char *>(nul) - begin) : room;
    return QByteArray(begin, length);
}

} // namespace

bool descriptorSaysSsd(const QByteArray &descriptor)
{
    const QByteArray vendor = textAt(descriptor, readUInt32(descriptor, vendorIdOffsetAt));
    if (vendor.contains("NVMe") || vendor.contains("nvme"))
        return true;
    const QByteArray product = textAt(descriptor, readUInt32(descriptor, productIdOffsetAt)).toLower();
    return product.contains("ssd") || product.contains("solid state");
}

QString fixedDriveKindFromDescriptor(const QByteArray &descriptor, int seekPenalty)
{
    // The descriptor's text outranks the penalty: a product named "X SSD" gives DRIVE_SSD even
    // with seekPenalty 1. Without such text, -1 gives DRIVE_FIXED, 0 DRIVE_SSD and 1 DRIVE_HDD.
    if (descriptorSaysSsd(descriptor))
        return QStringLiteral("DRIVE_SSD");
    if (seekPenalty < 0)
        return QStringLiteral("DRIVE_FIXED");
    return seekPenalty ? QStringLiteral("DRIVE_HDD") : QStringLiteral("DRIVE_SSD");
}

QString driveTypeNameForCode(unsigned driveType)
{
    switch (driveType) {
    case 1: return QStringLiteral("DRIVE_NO_ROOT_DIR");
    case 2: return QStringLiteral("DRIVE_REMOVABLE");
    case 3: return QStringLiteral("DRIVE_FIXED");
    case 4: return QStringLiteral("DRIVE_REMOTE");
    case 5: return QStringLiteral("DRIVE_CDROM");
    case 6: return QStringLiteral("DRIVE_RAMDISK");
    default: return QStringLiteral("DRIVE_UNKNOWN");
    }
}

QString volumeDevicePath(const QString &rootPath)
{
    // "C:/" passes and keeps just "C:", since a trailing slash would name the root directory
    // instead of the volume device. "//server/share" has a slash at index 1 and gives an empty
    // path.
    if (rootPath.size() < 2 || rootPath.at(1) != QLatin1Char(':'))
        return QString();
    return QStringLiteral("\\\\.\\") + rootPath.left(2);
}

QString openDocumentIdFromSegment(const char *data, int size)
{
    if (!data || size <= 0)
        return QString();
    const void *nul = std::memchr(data, 0, size_t(size));
    const int length = nul ? int(static_cast<const char *>(nul) - data) : size;
    const QString text = QString::fromUtf8(data, length);
    // The all-zero UUID is refused like malformed text. An accepted text is returned as written,
    // not normalised.
    if (text.isEmpty() || QUuid::fromString(text).isNull())
        return QString();
    return text;
}

// ---------------------------------------------------------------------------
// Windows edge

namespace {

static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == vendorIdOffsetAt, "descriptor layout");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == productIdOffsetAt, "descriptor layout");

KFileHandle openDevice(const QString &path, DWORD access)
{
    return KFileHandle(CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
}

// The disk of a volume that lives on exactly one disk; false otherwise.
bool diskNumberOfVolume(const QString &volumePath, DWORD &diskNumber)
{
    const KFileHandle volume = openDevice(volumePath, GENERIC_READ);
    if (!volume.isValid())
        return false;
    VOLUME_DISK_EXTENTS extents;
    std::memset(&extents, 0, sizeof extents);
    DWORD returned = 0;
    // The structure has room for one extent. A volume spread over several disks makes the call
    // fail for lack of space, so no single disk is picked for it.
    if (!DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                         sizeof extents, &returned, nullptr)
        || extents.NumberOfDiskExtents == 0)
        return false;
    diskNumber = extents.Extents[0].DiskNumber;
    return true;
}

bool queryProperty(HANDLE disk, STORAGE_PROPERTY_ID property, void *out, DWORD outSize)
{
    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof query);
    query.PropertyId = property;
    query.QueryType = PropertyStandardQuery;
    // Cleared first so that whatever a short answer leaves unfilled reads as zero; a string offset
    // of 0 then means no text.
    std::memset(out, 0, outSize);
    DWORD returned = 0;
    return DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, outSize, &returned,
                           nullptr)
           != FALSE;
}

template <typename Fn>
Fn moduleExport(const wchar_t *module, const char *name)
{
    HMODULE handle = GetModuleHandleW(module); // never loaded by us: the suite's modules only when present
    if (!handle)
        return nullptr;
    // The lookup adds no reference to the module, so the pointer is valid only while the module
    // stays loaded. Callers use it at once and do not keep it.
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(handle, name)));
}

} // namespace

QString fixedDriveKind(const QString &rootPath)
{
    const QString fixed = QStringLiteral("DRIVE_FIXED");
    const QString volumePath = volumeDevicePath(rootPath);
    if (volumePath.isEmpty())
        return fixed;
    DWORD diskNumber = 0;
    if (!diskNumberOfVolume(volumePath, diskNumber))
        return fixed;

    wchar_t diskPath[260] = {};
    _snwprintf(diskPath, 259, L"\\\\.\\PhysicalDrive%u", unsigned(diskNumber));
    // Access 0 suffices for property queries; asking to read a physical disk would need
    // administrator rights.
    const KFileHandle disk = openDevice(QString::fromWCharArray(diskPath), 0);
    if (!disk.isValid())
        return fixed;

    QByteArray descriptor(4096, '\0');
    if (!queryProperty(disk.get(), StorageDeviceProperty, descriptor.data(), DWORD(descriptor.size())))
        return fixed;
    if (descriptorSaysSsd(descriptor))
        return QStringLiteral("DRIVE_SSD");

    DEVICE_SEEK_PENALTY_DESCRIPTOR penalty;
    // A failed query must stay distinct from "no penalty": -1 ends as DRIVE_FIXED, whereas 0 would
    // report an SSD.
    const int seekPenalty =
        queryProperty(disk.get(), StorageDeviceSeekPenaltyProperty, &penalty, sizeof penalty)
            ? (penalty.IncursSeekPenalty ? 1 : 0)
            : -1;
    return fixedDriveKindFromDescriptor(descriptor, seekPenalty);
}

QString driveTypeName(const QString &rootPath)
{
    const UINT type = GetDriveTypeW(reinterpret_cast<LPCWSTR>(rootPath.utf16()));
    if (type == DRIVE_FIXED)
        return fixedDriveKind(rootPath);
    return driveTypeNameForCode(type);
}

namespace {

QString storageDriveType(const QStorageInfo &storage)
{
    if (!storage.isValid() || !storage.isReady())
        return QString();
    return driveTypeName(storage.rootPath());
}

} // namespace

QString launchDriveType()
{
    // Initialised once per process, and concurrent first callers wait for it. An empty result is
    // cached too, unlike in suiteVersion.
    static const QString type = storageDriveType(QStorageInfo(lumo::dirs::officeHome()));
    return type;
}

QString systemDriveType()
{
    static const QString type = storageDriveType(QStorageInfo::root());
    return type;
}

QString suiteVersion()
{
    // Read again while it is empty: the suite may write it after we start.
    static QBasicMutex lock;
    static QString version;
    // Unlike the one-time statics above, version can be assigned on a later call, so the lock also
    // covers the copy made by the return.
    QMutexLocker locker(&lock);
    if (version.isEmpty()) {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tarnwell"),
                           QStringLiteral("office"));
        settings.beginGroup(QStringLiteral("6.0"));
        settings.beginGroup(QStringLiteral("Common"));
        version = settings.value(QStringLiteral("Version"), QString()).toString();
    }
    return version;
}

QString openDocumentId(const QString &appType)
{
    if (appType.isEmpty())
        return QString();
    // The segment is opened by its native key: with the plain key, attach()
    // and detach() take the segment's lock, whose semaphore wait is
    // unbounded, and a writer (perhaps the hung thread itself) may hold it.
    // The application writes the identifier only once, when it creates the
    // segment, so the read needs no lock.
    QSharedMemory segment;
    // The temporary object only translates the key, such as "zyn_OpenDocInfoRelateId", to its
    // native form; it does not attach.
    segment.setNativeKey(QSharedMemory(appType + QStringLiteral("_OpenDocInfoRelateId")).nativeKey());
    if (!segment.attach(QSharedMemory::ReadOnly))
        return QString();
    // The text must be copied out before detach() unmaps the memory. The size may be rounded up to
    // whole pages, which is why the text is ended at its first NUL.
    const QString id = openDocumentIdFromSegment(static_cast<const char *>(segment.constData()), segment.size());
    segment.detach();
    return id;
}

int processStage()
{
    using StageFn = int (*)();
    const StageFn stage = moduleExport<StageFn>(L"qmx.dll", "_qmx_GetProcessStage");
    return stage ? stage() : kProcessStageUnknown;
}

int restartAppFlag()
{
    using RestartFn = bool (*)();
    const RestartFn isRestart = moduleExport<RestartFn>(L"korbiel.dll", "_korbi_IsRestartApp");
    if (!isRestart)
        return kRestartAppUnknown;
    return isRestart() ? kRestartAppYes : kRestartAppNo;
}

namespace {

// The record the core receives with a notification; its only virtual
// operation is the destructor, so the core sees a vtable pointer first.
struct qmxNotify {
    // Member order is a binary contract with the core. In a 32-bit build the vtable pointer is at
    // byte 0, code at 4, sender at 8 and reserved at 12, so do not reorder them.
    qmxNotify(qint32 notifyCode, void *notifySender) : code(notifyCode), sender(notifySender) {}
    virtual ~qmxNotify() = default;
    qint32 code;
    void *sender;
    qint32 reserved = 0;
};

constexpr qint32 coreRecoveredCode = 209;

// The core's interfaces are COM-style: every operation takes the object
// first and cleans its own arguments.
using CoreEntryFn = void *(*)();
using GetInterfaceFn = void *(__stdcall *)(void *self);
using NotifyFn = void(__stdcall *)(void *self, qmxNotify *record);

void *virtualOperation(void *object, int index)
{
    // The object's first word points to its table of functions. The index counts from 0 and is not
    // checked, so the caller must know that the slot exists and cast it to the right signature.
    void **table = *static_cast<void ***>(object);
    return table[index];
}

} // namespace

void notifyCoreRecovered(const QString &appType)
{
    if (appType != QLatin1String("zyn"))
        return;
    const CoreEntryFn entry = moduleExport<CoreEntryFn>(L"zyncore.dll", "TWGetCoreGlobalEntry");
    if (!entry)
        return;
    void *core = entry();
    if (!core)
        return;
    // Slot 5 of the core's table yields the object to notify. The cast must keep __stdcall, or the
    // stack would be unbalanced in a 32-bit build.
    void *target = reinterpret_cast<GetInterfaceFn>(virtualOperation(core, 5))(core);
    if (!target)
        return;
    // The record lives in this stack frame, so it is valid only until the notification call below
    // returns.
    qmxNotify record(coreRecoveredCode, target);
    reinterpret_cast<NotifyFn>(virtualOperation(target, 15))(target, &record);
}

void postRecoveryNotification(QObject *target, const QString &appType, RecoveryNotify notify)
{
    if (!target || !notify)
        return;
    // The lambda captures copies because it runs after this function has returned. With target as
    // context, Qt drops the queued call if target is destroyed first.
    QMetaObject::invokeMethod(
        target,
        [appType, notify]() noexcept {
            // The lambda is noexcept, so an exception that got past this catch would terminate the
            // process.
            try {
                notify(appType);
            } catch (...) {
            }
        },
        Qt::QueuedConnection);
}
