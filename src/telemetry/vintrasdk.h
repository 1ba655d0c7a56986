// The suite's APM library "vintrasdk.dll": its cache tidied at every start,
// and two reporting entries the hang paths hand reports to. Optional: when it
// cannot be found, the reports are dropped.
//
// Threads: prepareVintraCache() runs on the thread that starts monitoring,
// the forwarding operations on the monitor thread. The library object and
// the "cacheEnabled" value are set up once, thread-safely; the entries are
// called without a lock of ours.
//
// Failure results: a missing library, or a missing entry, makes the
// forwarding operation do nothing; a cache entry that cannot be deleted is
// left and the next one handled. Nothing here throws.
#pragma once

#include <QLibrary>
#include <QString>
#include <QVector>
#include <QtGlobal>

class VintraSdkLibrary : public QLibrary
{
public:
    // The one object of the process, resolved on first call; null once its
    // destructor has run (process shutdown). A failed load is not retried.
    static VintraSdkLibrary *instance();
    VintraSdkLibrary();
    ~VintraSdkLibrary() override;

    // Resolves the entries: from "vintrasdk.dll" when the process already
    // has it loaded (no second copy), else by loading it from the plug-in
    // directory. Entries stay null when neither works.
    void resolveEntries();

    enum EntryIndex { ApmVersion, ApmInitClientInfo, ApmInfoCollectExit, ApmDumpInfoCollect,
                      ApmDumpInfoReport, ApmLogInfoReport, ApmLogSampleFileReport, ApmBufFileReport,
                      EntryCount };
    static const char *const entryNames[EntryCount];

    using Entry = int(__cdecl *)(quint32, quint32, quint32, quint32, quint32);
    Entry entries[8] = {}; // apm_version ... apm_bufFileReport, in table order
    bool usedLoadedModule = false;
};

// Tidies the library's cache directory and, when cached reports wait there,
// has the launcher upload them. Reads "cacheEnabled" once per process.
void prepareVintraCache();
void vintraDumpInfoReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5);
void vintraBufFileReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5);

// --- the pieces of prepareVintraCache(), for tests ---

// "cacheEnabled" under HKCU\Software\Tarnwell\Viveze\6.0\plugins\vintrasdk,
// default true, read on the first call only.
bool vintraCacheEnabled();

// What tidying does with one entry of the cache directory. A link (symbolic
// link, junction or other reparse point) is removed itself, never followed:
// what it points at is not ours.
enum class VintraCacheAction { Keep, RemoveFile, RemoveTree, RemoveLink };
VintraCacheAction vintraCacheAction(const QString &name, bool isDirectory, bool isLink);

// tempDir, the native separator and "QMX_VintraCache_Dir".
QString vintraCacheDirectory(const QString &tempDir);

struct VintraCacheEntry {
    QString name;
    bool isDirectory = false;
    bool isLink = false; // as the listing reports it, without following
};

// The file operations tidying uses; systemVintraCacheFiles() is the Win32
// one (a directory link is removed with RemoveDirectoryW, a file link with
// DeleteFileW: both remove the link, not its target).
class VintraCacheFiles
{
public:
    virtual ~VintraCacheFiles() = default;
    virtual QVector<VintraCacheEntry> list(const QString &dir) = 0; // without "." and ".."
    virtual void removeFile(const QString &path) = 0;
    virtual void removeLink(const QString &path, bool isDirectory) = 0;
    virtual void removeEmptyDirectory(const QString &path) = 0;
};
VintraCacheFiles &systemVintraCacheFiles();

// Applies vintraCacheAction to every entry of cacheDir, deleting
// directories depth-first without descending into links; true when a
// cached report (a file ending in ".cache") was kept.
bool tidyVintraCache(const QString &cacheDir, VintraCacheFiles &files = systemVintraCacheFiles());

// Steps after the "cacheEnabled" check, with the temporary directory given:
// nothing happens when it or the cache directory is missing, empty, or the
// cache directory is itself a link.
void prepareVintraCacheIn(const QString &tempDir);
