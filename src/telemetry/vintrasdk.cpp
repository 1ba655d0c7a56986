/*
 * Tidies a cache directory under the temporary directory and passes five-argument reports to
 * functions looked up at run time in vintrasdk.dll. The start-up path checks a registry switch and
 * the directory, deletes what is not a .cache file, and starts a detached launcher if such a file
 * was found. The report path goes through instance(), which looks the functions up once, and drops
 * the report when the object or the function is missing. The two paths share no state. Deletions
 * go through VintraCacheFiles, so the tidying rules can run on another implementation.
 */
#include "telemetry/vintrasdk.h"

#include "platform/lumo.h"
#include "platform/qmxlite.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <string>

#include <windows.h>

namespace {

// Set by the destructor of the process's object; from then on instance()
// answers null, because the object (a function-local static) is gone.
std::atomic<bool> libraryDestroyed{false};

const wchar_t kModuleName[] = L"vintrasdk.dll";

std::wstring wide(const QString &s)
{
    return s.toStdWString();
}

// Ends the search on every return path. An open search handle keeps the directory in use, so it
// must be closed before removeTree() removes that directory.
struct FindHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~FindHandle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            FindClose(handle);
    }
};

// The entries of dir without "." and "..", with the attributes the listing
// itself reports, so a link is recognised without following it.
QVector<VintraCacheEntry> listEntries(const QString &dir)
{
    QVector<VintraCacheEntry> entries;
    WIN32_FIND_DATAW data;
    FindHandle find;
    find.handle = FindFirstFileW(wide(dir + QStringLiteral("\\*")).c_str(), &data);
    // A failed search gives the same empty list as an empty directory, so callers cannot tell the
    // two apart.
    if (find.handle == INVALID_HANDLE_VALUE)
        return entries;
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        VintraCacheEntry entry;
        entry.name = name;
        entry.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        entries.append(entry);
    } while (FindNextFileW(find.handle, &data));
    return entries;
}

class Win32CacheFiles : public VintraCacheFiles
{
public:
    QVector<VintraCacheEntry> list(const QString &dir) override { return listEntries(dir); }

    void removeFile(const QString &path) override
    {
        const std::wstring p = wide(path);
        if (DeleteFileW(p.c_str()))
            return;
        // A read-only file refuses deletion until the attribute is cleared.
        const DWORD attributes = GetFileAttributesW(p.c_str());
        // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a failed query
        // would pass for a read-only file.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
            SetFileAttributesW(p.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
            DeleteFileW(p.c_str());
        }
    }

    void removeLink(const QString &path, bool isDirectory) override
    {
        const std::wstring p = wide(path);
        // A directory link carries the directory attribute and needs RemoveDirectoryW; DeleteFileW
        // refuses it.
        if (isDirectory)
            RemoveDirectoryW(p.c_str());
        else
            DeleteFileW(p.c_str());
    }

    void removeEmptyDirectory(const QString &path) override { RemoveDirectoryW(wide(path).c_str()); }
};

// Deletes a directory with its contents without descending into links
// (QDir::removeRecursively follows junctions in some Qt versions).
void removeTree(const QString &dir, VintraCacheFiles &files)
{
    // The listing is complete and its search closed before the first deletion, so removing entries
    // cannot disturb it. Links are tested first because a junction also reports itself as a
    // directory.
    for (const VintraCacheEntry &entry : files.list(dir)) {
        const QString path = dir + QLatin1Char('\\') + entry.name;
        if (entry.isLink)
            files.removeLink(path, entry.isDirectory);
        else if (entry.isDirectory)
            removeTree(path, files);
        else
            files.removeFile(path);
    }
    // Works only on an empty directory, so it comes last. If a child could not be deleted, this
    // directory and those above it stay as well.
    files.removeEmptyDirectory(dir);
}

bool isLink(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

// The order must match EntryIndex, since the enum value indexes both this table and entries:
// ApmDumpInfoReport is 4 and picks "apm_dumpInfoReport", ApmBufFileReport is 7 and picks
// "apm_bufFileReport".
const char *const VintraSdkLibrary::entryNames[VintraSdkLibrary::EntryCount] = {
    "apm_version",        "apm_initClientInfo", "apm_infoCollectExit",     "apm_dumpInfoCollect",
    "apm_dumpInfoReport", "apm_logInfoReport",  "apm_logSampleFileReport", "apm_bufFileReport",
};

VintraSdkLibrary::VintraSdkLibrary() = default;

VintraSdkLibrary::~VintraSdkLibrary()
{
    // QLibrary does not unload on destruction: the library stays mapped,
    // only our object goes.
    libraryDestroyed.store(true);
}

VintraSdkLibrary *VintraSdkLibrary::instance()
{
    if (libraryDestroyed.load())
        return nullptr;
    static VintraSdkLibrary library; // constructed once, thread-safely
    // The comma expression runs resolveEntries() once, as part of this static's initialisation.
    // Threads arriving meanwhile wait for it, so none sees a half-filled table.
    static const bool resolved = (library.resolveEntries(), true);
    Q_UNUSED(resolved);
    return libraryDestroyed.load() ? nullptr : &library;
}

void VintraSdkLibrary::resolveEntries()
{
    // GetModuleHandleW finds only a module that is already mapped and takes no reference on it. In
    // this branch the QLibrary base stays unloaded, so entries, not isLoaded(), tells whether a
    // function is available.
    if (HMODULE loaded = GetModuleHandleW(kModuleName)) {
        usedLoadedModule = true;
        for (int i = 0; i < EntryCount; ++i)
            entries[i] = reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(loaded, entryNames[i])));
        return;
    }
    setFileName(kpluginconfig::getPluginPath(QStringLiteral("vintrasdk"), QString()) + QDir::separator()
                + lumo::getLibFileName(QStringLiteral("vintrasdk")));
    if (!load())
        return;
    for (int i = 0; i < EntryCount; ++i)
        entries[i] = reinterpret_cast<Entry>(resolve(entryNames[i]));
}

namespace {
// index must be an EntryIndex value below EntryCount. The function's int result is discarded, so
// callers learn neither of a dropped report nor of a failed one.
void forward(int index, quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    VintraSdkLibrary *library = VintraSdkLibrary::instance();
    if (!library || !library->entries[index])
        return;
    library->entries[index](a1, a2, a3, a4, a5);
}
} // namespace

void vintraDumpInfoReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    forward(VintraSdkLibrary::ApmDumpInfoReport, a1, a2, a3, a4, a5);
}

void vintraBufFileReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    forward(VintraSdkLibrary::ApmBufFileReport, a1, a2, a3, a4, a5);
}

bool vintraCacheEnabled()
{
    static const bool enabled = [] {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("Tarnwell"), QStringLiteral("Viveze"));
        settings.beginGroup(QStringLiteral("6.0"));
        settings.beginGroup(QStringLiteral("plugins"));
        settings.beginGroup(QStringLiteral("vintrasdk"));
        return settings.value(QStringLiteral("cacheEnabled"), true).toBool();
    }();
    return enabled;
}

// The order of the tests decides: a junction named "a.cache" gives RemoveLink, a directory
// "a.cache" RemoveTree and a file "a.cache" Keep. A file "A.CACHE" gives RemoveFile, because the
// suffix is compared case-sensitively.
VintraCacheAction vintraCacheAction(const QString &name, bool isDirectory, bool isLink)
{
    if (isLink)
        return VintraCacheAction::RemoveLink;
    if (isDirectory)
        return VintraCacheAction::RemoveTree;
    if (name.endsWith(QLatin1String(".cache"), Qt::CaseSensitive))
        return VintraCacheAction::Keep;
    return VintraCacheAction::RemoveFile;
}

QString vintraCacheDirectory(const QString &tempDir)
{
    return QDir::toNativeSeparators(tempDir) + QDir::separator() + QStringLiteral("QMX_VintraCache_Dir");
}

VintraCacheFiles &systemVintraCacheFiles()
{
    static Win32CacheFiles files;
    return files;
}

bool tidyVintraCache(const QString &cacheDir, VintraCacheFiles &files)
{
    bool foundReport = false;
    // The loop goes on after a report is found, so the remaining entries are still tidied in the
    // same pass.
    for (const VintraCacheEntry &entry : files.list(cacheDir)) {
        const QString path = cacheDir + QLatin1Char('\\') + entry.name;
        switch (vintraCacheAction(entry.name, entry.isDirectory, entry.isLink)) {
        case VintraCacheAction::Keep:
            foundReport = true;
            break;
        case VintraCacheAction::RemoveFile:
            files.removeFile(path);
            break;
        case VintraCacheAction::RemoveTree:
            removeTree(path, files);
            break;
        case VintraCacheAction::RemoveLink:
            files.removeLink(path, entry.isDirectory);
            break;
        }
    }
    return foundReport;
}

void prepareVintraCacheIn(const QString &tempDir)
{
    // The empty path needs its own test, because QDir takes an empty path as the current
    // directory, which would pass exists().
    if (tempDir.isEmpty() || !QDir(tempDir).exists())
        return;
    const QString cacheDir = vintraCacheDirectory(tempDir);
    // A cache directory that is itself a link would have us delete inside
    // whatever it points at.
    if (!QFileInfo(cacheDir).isDir() || isLink(cacheDir) || listEntries(cacheDir).isEmpty())
        return;
    // Tidying has already happened by this point; without a kept report only the launcher start is
    // skipped.
    if (!tidyVintraCache(cacheDir))
        return;
    const QString library = lumo::pluginconfig::getPluginPath(QStringLiteral("vintrasdk"), QString())
                            + QDir::separator() + QStringLiteral("vintrasdk.dll");
    lumo::vigil::KProcess::StartDetach(lumo::dirs::launchExePath(),
                                       {QStringLiteral("Run"), library, QStringLiteral("cache_upload")},
                                       QString(), nullptr);
}

// The registry switch gates the tidying as well as the upload: when it is off, the cache directory
// is not even looked at.
void prepareVintraCache()
{
    if (!vintraCacheEnabled())
        return;
    prepareVintraCacheIn(QDir::tempPath());
}
