// The APM bridge tidies its cache directory (keeping only cached reports,
// removing links without following them) and starts the upload; it forwards
// reports to an already loaded library, to one it loads from the plug-in
// directory, or to nothing. The tracing bridge does nothing while the
// tracing library is inactive.
#include <QtTest>

#include "support/childprogram.h"
#include "support/journalreader.h"
#include "support/testenv.h"
#include "telemetry/tracing.h"
#include "telemetry/vintrasdk.h"
#include "platform/lumo.h"

#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

namespace {

// The probe's cache-toggle scenario spells out the same key under HKEY_CURRENT_USER, so the two
// must change together.
QString vintraKeyPath() { return QStringLiteral("Software\\Tarnwell\\Viveze\\6.0\\plugins\\vintrasdk"); }

// Succeeds only if the file opens and takes the full byte count. An existing file is truncated,
// and the parent folder must already exist because QFile does not create folders.
bool writeFile(const QString &path, const QByteArray &bytes = QByteArray("x"))
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Entries of dir, sorted, directories with a trailing "/".
QStringList contents(const QString &dir)
{
    QStringList names;
    // Hidden and system entries are listed too, so a leftover with such an attribute cannot go
    // unnoticed. A missing directory gives an empty list, the same as an empty one.
    for (const QFileInfo &info : QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                         QDir::Name))
        names.append(info.fileName() + (info.isDir() ? QStringLiteral("/") : QString()));
    return names;
}

// Reads the attributes of the path itself, not of what a link points to, so it tells a link from
// the directory behind it.
bool isReparsePoint(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16()));
    // The error value has all bits set, so the bit test alone would take a missing path for a
    // reparse point: 0xFFFFFFFF & 0x400 is not zero.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A junction (mount-point reparse point) at link pointing to target.
bool createJunction(const QString &link, const QString &target)
{
    // A junction starts as an ordinary empty directory that is then given reparse data. This call
    // fails if the path exists. When a later step fails the plain directory stays behind, and
    // createDirectoryLink removes it.
    if (!CreateDirectoryW(reinterpret_cast<const wchar_t *>(link.utf16()), nullptr))
        return false;
    // Windows opens a directory handle only with backup semantics. The reparse flag makes the
    // handle refer to the directory itself instead of following a link.
    HANDLE dir = CreateFileW(reinterpret_cast<const wchar_t *>(link.utf16()), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir == INVALID_HANDLE_VALUE)
        return false;
    // The substitute name is what the system resolves, as an NT path with its prefix and
    // backslashes; the print name is only for display.
    const std::wstring substitute = L"\\??\\" + QDir::toNativeSeparators(target).toStdWString();
    const std::wstring print = QDir::toNativeSeparators(target).toStdWString();
    // Both lengths are in bytes and leave out the terminating NUL, which is added separately where
    // the offsets and the buffer size are worked out.
    const USHORT subBytes = USHORT(substitute.size() * sizeof(wchar_t));
    const USHORT printBytes = USHORT(print.size() * sizeof(wchar_t));
    // REPARSE_DATA_BUFFER for IO_REPARSE_TAG_MOUNT_POINT: tag, length,
    // reserved, then four offsets/lengths and both names with NULs.
    const USHORT pathBufferBytes = USHORT(subBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t));
    // Eight bytes of header, eight of offsets and lengths, then the names. The zero fill supplies
    // the reserved field and both NULs. For the target C:\t the names take 16 and 8 bytes, so the
    // path part is 16 + 2 + 8 + 2 = 28 bytes and the buffer 44.
    std::vector<BYTE> buffer(8 + 8 + pathBufferBytes, 0);
    auto put16 = [&](size_t at, USHORT v) { memcpy(&buffer[at], &v, 2); };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    memcpy(&buffer[0], &tag, 4);
    // The data length leaves out the first eight bytes (tag, length, reserved): 8 + 28 = 36 for
    // the C:\t example.
    put16(4, USHORT(8 + pathBufferBytes));
    put16(8, 0);
    put16(10, subBytes);
    // Name offsets count from the start of the path part, byte 16 of the buffer. The print name
    // follows the substitute name and its NUL, at offset 16 + 2 = 18 in the example, which is why
    // it is copied to buffer position 34 below.
    put16(12, USHORT(subBytes + sizeof(wchar_t)));
    put16(14, printBytes);
    memcpy(&buffer[16], substitute.data(), subBytes);
    memcpy(&buffer[16 + subBytes + sizeof(wchar_t)], print.data(), printBytes);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0,
                                    &returned, nullptr);
    // Closed whether or not the control call worked. The result then also depends on the attribute
    // really being there, not just on the reported success.
    CloseHandle(dir);
    return ok && isReparsePoint(link);
}

// Under Wine: the host path of a Windows path (Wine's own export), empty
// elsewhere.
QByteArray hostPath(const QString &path)
{
    using ToUnix = char *(__cdecl *)(const wchar_t *);
    // The lookup gives null where kernel32 has no such export, and that null is what makes the
    // result empty outside Wine.
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix)
        return QByteArray();
    // The returned string is allocated on the process heap, so it is copied into the QByteArray
    // first and then released with HeapFree. A null answer becomes an empty result.
    char *unix = toUnix(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()));
    const QByteArray result(unix ? unix : "");
    if (unix)
        HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

// Wine creates neither symbolic links nor junctions (CreateSymbolicLinkW
// answers success without making one), but it reports a host symbolic link
// to a directory as a directory reparse point, which is what tidying must
// recognise. Such a link is made with the host's ln, which Wine can start.
bool createHostDirectoryLink(const QString &link, const QString &target)
{
    // Both paths must translate before anything is started. Outside Wine both are empty, so the
    // function ends here without trying to run ln.
    const QByteArray hostTarget = hostPath(target);
    const QByteArray hostLink = hostPath(link);
    if (hostTarget.isEmpty() || hostLink.isEmpty())
        return false;
    // Wine cannot wait for a host process: start it detached and wait
    // (bounded) for the link to appear.
    if (!QProcess::startDetached(QStringLiteral("Z:\\bin\\ln"),
                                 {QStringLiteral("-s"), QString::fromLocal8Bit(hostTarget), QString::fromLocal8Bit(hostLink)}))
        return false;
    // The appearance of the link is the only sign of success, since the exit code of ln is not
    // available. After ten seconds without it the attempt counts as failed.
    return QTest::qWaitFor([&] { return isReparsePoint(link); }, 10000);
}

// Remembers how a link was made, because that decides how it is removed and what a test may expect
// of it after tidying. None means that no method worked and the test has to be skipped.
enum class LinkKind { None, Windows, Host };

// A directory link: a symbolic link where the system allows one, else a
// junction, else (under Wine) a host symbolic link.
LinkKind createDirectoryLink(const QString &link, const QString &target)
{
    const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2; // allow unprivileged create
    // The call's own success is not enough: unless the path really is a reparse point, the next
    // method is tried.
    if (CreateSymbolicLinkW(reinterpret_cast<const wchar_t *>(link.utf16()),
                            reinterpret_cast<const wchar_t *>(target.utf16()), flags)
        && isReparsePoint(link))
        return LinkKind::Windows;
    // Clears any plain directory the first attempt left, because createJunction starts by creating
    // the directory and fails if it exists. On a missing path the call just fails, and its result
    // is ignored.
    RemoveDirectoryW(reinterpret_cast<const wchar_t *>(link.utf16()));
    if (createJunction(link, target))
        return LinkKind::Windows;
    // createJunction can fail after creating its directory. If that stayed, ln would put the new
    // link inside it instead of at this path.
    RemoveDirectoryW(reinterpret_cast<const wchar_t *>(link.utf16()));
    if (createHostDirectoryLink(link, target))
        return LinkKind::Host;
    return LinkKind::None;
}

// Removes a link made by createDirectoryLink (never its target), so the
// sandbox can be deleted.
void removeDirectoryLink(const QString &link, LinkKind kind)
{
    // RemoveDirectoryW on a symbolic link or junction deletes the link and leaves the target's
    // contents alone.
    if (kind == LinkKind::Windows) {
        RemoveDirectoryW(reinterpret_cast<const wchar_t *>(link.utf16()));
    } else if (kind == LinkKind::Host && isReparsePoint(link)) {
        // A host link that is already gone starts nothing. Since rm is detached, its effect is
        // awaited for up to ten seconds, and a timeout is not reported because this is only
        // cleanup.
        if (QProcess::startDetached(QStringLiteral("Z:\\bin\\rm"), {QString::fromLocal8Bit(hostPath(link))}))
            QTest::qWaitFor([&] { return !isReparsePoint(link); }, 10000);
    }
}

// A cache tree in memory: listings by directory, and every operation asked.
class FakeCacheFiles : public VintraCacheFiles
{
public:
    // Keyed by full directory path with backslashes. Removals are recorded but do not change the
    // tree, so listings stay the same throughout a test.
    QMap<QString, QVector<VintraCacheEntry>> tree;
    // Each list keeps the order of its own kind of call; the order between different kinds is not
    // recorded.
    QStringList listed, removedFiles, removedLinks, removedDirectories;

    QVector<VintraCacheEntry> list(const QString &dir) override
    {
        // Recorded before the lookup, so even a directory missing from the tree, which lists as
        // empty, shows up as visited.
        listed.append(dir);
        return tree.value(dir);
    }
    void removeFile(const QString &path) override { removedFiles.append(path); }
    void removeLink(const QString &path, bool isDirectory) override
    {
        // The trailing slash records that the link was passed on as a directory link, so tests can
        // check the flag along with the path.
        removedLinks.append(path + (isDirectory ? QStringLiteral("/") : QString()));
    }
    void removeEmptyDirectory(const QString &path) override { removedDirectories.append(path); }
};

// The two flags are, in order, directory and link. A directory link sets both, which is the case
// tidying must not mistake for a plain directory.
VintraCacheEntry fileEntry(const char *name) { return {QString::fromLatin1(name), false, false}; }
VintraCacheEntry dirEntry(const char *name) { return {QString::fromLatin1(name), true, false}; }
VintraCacheEntry linkEntry(const char *name, bool isDirectory) { return {QString::fromLatin1(name), isDirectory, true}; }

// Runs the probe program with the sandbox's environment plus extra.
bool runProbe(const QStringList &arguments, const QHash<QString, QString> &extra = {})
{
    // Gives true only for a probe that starts, ends within a minute and exits with 0. The probe
    // uses other codes for its own failures, such as 2 when the preloaded library cannot be
    // loaded.
    ChildProgram probe;
    if (!probe.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("vintraprobe.exe")),
                     arguments, QString(), extra))
        return false;
    if (!probe.waitForFinished(60000)) {
        // A hung probe is ended here so that it does not run on after the test has failed.
        probe.kill();
        return false;
    }
    return probe.exitCode() == 0;
}

// Gives an empty object when there is no matching record or more than one. A check for a
// non-default value therefore also proves that the call was made exactly once.
QJsonObject onlyArgs(const JournalReader &journal, const QString &source, const QString &call)
{
    const QList<QJsonObject> records = journal.records(source, call);
    return records.size() == 1 ? records.first().value(QStringLiteral("args")).toObject() : QJsonObject();
}

} // namespace

// Tests of the decisions call the bridge directly or through FakeCacheFiles. Tests that depend on
// state kept for a whole process run the probe instead and read the journal it leaves in the
// sandbox.
class TelemetryTest : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void cacheAction_data();
    void cacheAction();
    void cacheTidying_data();
    void cacheTidying();
    void missingTemporaryOrCacheDirectoryIsLeftAlone();
    void tidyingNeverDescendsIntoLinks();
    void linkInCacheIsRemovedNotFollowed();
    void cacheDirectoryThatIsALinkIsLeftAlone();

    void cacheEndToEnd();
    void disabledCacheIsNotTouchedForTheProcess();
    void launcherRunsUploadEntry();

    void alreadyLoadedLibraryIsUsed();
    void libraryLoadedFromPluginDirectory();
    void missingLibraryDropsReports();
    void instanceIsNullAfterShutdown();

    void tracingFlushHasNoEffect_data();
    void tracingFlushHasNoEffect();
};

void TelemetryTest::init()
{
    // QtTest calls this before each test function and each data row, so a cacheEnabled value left
    // by one test cannot affect the next.
    TestEnv::clearRegistry();
}

// The rows fix the order of the decision: a link is removed whatever its name or type, then a
// directory is removed whatever its name, and only a plain file is judged by its ending.
void TelemetryTest::cacheAction_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isDirectory");
    QTest::addColumn<bool>("isLink");
    QTest::addColumn<int>("action");

    // The actions are stored as int, so the enum need not be registered as a meta type for the
    // data table.
    const int keep = int(VintraCacheAction::Keep), file = int(VintraCacheAction::RemoveFile),
              tree = int(VintraCacheAction::RemoveTree), link = int(VintraCacheAction::RemoveLink);
    QTest::newRow("cached report") << QStringLiteral("r1.cache") << false << false << keep;
    QTest::newRow("bare .cache") << QStringLiteral(".cache") << false << false << keep;
    // The ending is compared with case, so only a lower-case .cache at the very end of the name
    // keeps a file.
    QTest::newRow("upper-case ending") << QStringLiteral("r1.CACHE") << false << false << file;
    QTest::newRow("mixed-case ending") << QStringLiteral("r1.Cache") << false << false << file;
    QTest::newRow("other ending") << QStringLiteral("r1.log") << false << false << file;
    QTest::newRow(".cache inside the name") << QStringLiteral("r1.cache.tmp") << false << false << file;
    QTest::newRow("directory") << QStringLiteral("sub") << true << false << tree;
    QTest::newRow("directory named .cache") << QStringLiteral("d.cache") << true << false << tree;
    // Same name and directory flag as the "directory" row above. Only the link flag differs, and
    // it turns removal of a tree into removal of the link alone.
    QTest::newRow("directory link") << QStringLiteral("sub") << true << true << link;
    QTest::newRow("file link") << QStringLiteral("f.log") << false << true << link;
    QTest::newRow("file link named .cache") << QStringLiteral("f.cache") << false << true << link;
}

void TelemetryTest::cacheAction()
{
    QFETCH(QString, name);
    QFETCH(bool, isDirectory);
    QFETCH(bool, isLink);
    QFETCH(int, action);
    QCOMPARE(int(vintraCacheAction(name, isDirectory, isLink)), action);
}

// In each row an upload is expected exactly when a report remains. The remaining names must be
// sorted, as contents() returns them.
void TelemetryTest::cacheTidying_data()
{
    QTest::addColumn<QStringList>("files");    // relative paths, folders made as needed
    QTest::addColumn<QStringList>("emptyDirs");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<bool>("uploads");

    // inner.cache has a report's ending but lies in a subdirectory, so it goes with the folder;
    // only reports directly in the cache count.
    QTest::newRow("report, other file, subdirectory")
        << QStringList{QStringLiteral("a.cache"), QStringLiteral("b.txt"), QStringLiteral("sub/inner.cache")}
        << QStringList{} << QStringList{QStringLiteral("a.cache")} << true;
    QTest::newRow("no report is emptied")
        << QStringList{QStringLiteral("b.txt"), QStringLiteral("sub/deeper/c.bin")} << QStringList{QStringLiteral("empty")}
        << QStringList{} << false;
    QTest::newRow("upper-case ending deleted")
        << QStringList{QStringLiteral("A.CACHE")} << QStringList{} << QStringList{} << false;
    QTest::newRow("several reports kept")
        << QStringList{QStringLiteral("x.cache"), QStringLiteral("y.cache"), QStringLiteral("z.cache.part")}
        << QStringList{} << QStringList{QStringLiteral("x.cache"), QStringLiteral("y.cache")} << true;
    QTest::newRow("directory named like a report")
        << QStringList{QStringLiteral("d.cache/e.cache")} << QStringList{} << QStringList{} << false;
    QTest::newRow("only an empty subdirectory")
        << QStringList{} << QStringList{QStringLiteral("empty")} << QStringList{} << false;
}

void TelemetryTest::cacheTidying()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, emptyDirs);
    QFETCH(QStringList, remaining);
    QFETCH(bool, uploads);

    TestEnv env;
    env.set("STARTDETACH_FAIL", QStringLiteral("1")); // journalled, nothing started
    const QString plugins = env.path(QStringLiteral("plugins"));
    env.set("PLUGIN_VINTRASDK", plugins);
    const QString temp = env.path(QStringLiteral("temp"));
    const QString cache = vintraCacheDirectory(temp);
    QCOMPARE(cache, temp + QStringLiteral("\\QMX_VintraCache_Dir"));
    QDir root(cache);
    // Creates the cache directory itself, which rows without files would otherwise lack.
    QVERIFY(root.mkpath(QStringLiteral(".")));
    for (const QString &file : files) {
        // For a.cache the folder part is ".", which already exists; for sub/deeper/c.bin it is
        // sub/deeper, made in one call.
        QVERIFY(root.mkpath(QFileInfo(file).path()));
        QVERIFY(writeFile(root.filePath(file)));
    }
    for (const QString &dir : emptyDirs)
        QVERIFY(root.mkpath(dir));
    // A read-only file is deleted as well.
    QVERIFY(writeFile(root.filePath(QStringLiteral("ro.dat"))));
    // Leaving only the read permission sets the read-only attribute, which makes a plain delete
    // fail on Windows. No row lists ro.dat as remaining, so every row checks that tidying copes
    // with it.
    QVERIFY(QFile::setPermissions(root.filePath(QStringLiteral("ro.dat")), QFileDevice::ReadOwner));

    prepareVintraCacheIn(temp);

    QCOMPARE(contents(cache), remaining);
    const QList<QJsonObject> starts = JournalReader(env.journalDir()).records(QStringLiteral("lumo"), QStringLiteral("StartDetach"));
    // The start is journalled even though it is made to fail, so the count shows whether an upload
    // was attempted.
    QCOMPARE(starts.size(), uploads ? 1 : 0);
    if (uploads) {
        const QJsonObject args = starts.first().value(QStringLiteral("args")).toObject();
        QCOMPARE(args.value(QStringLiteral("program")).toString(), lumo::dirs::launchExePath());
        // The launcher receives its verb, the full path of the library in the plug-in directory,
        // and the argument meant for the library's entry.
        const QStringList expected{QStringLiteral("Run"), plugins + QStringLiteral("\\vintrasdk.dll"), QStringLiteral("cache_upload")};
        QCOMPARE(args.value(QStringLiteral("arguments")).toVariant().toStringList(), expected);
        QCOMPARE(args.value(QStringLiteral("workingDirectory")).toString(), QString());
    }
}

void TelemetryTest::missingTemporaryOrCacheDirectoryIsLeftAlone()
{
    TestEnv env;
    env.set("STARTDETACH_FAIL", QStringLiteral("1"));
    // Three cases: a temporary directory that does not exist, an empty path, and an existing one
    // without a cache.
    prepareVintraCacheIn(env.path(QStringLiteral("no-such-temp")));
    prepareVintraCacheIn(QString());
    prepareVintraCacheIn(env.path(QStringLiteral("temp"))); // no cache directory in it
    // Preparing must not create what it was going to tidy, neither the cache nor the temporary
    // directory.
    QVERIFY(!QFileInfo::exists(vintraCacheDirectory(env.path(QStringLiteral("temp")))));
    QVERIFY(!QFileInfo::exists(env.path(QStringLiteral("no-such-temp"))));
    QCOMPARE(JournalReader(env.journalDir()).records(QStringLiteral("lumo"), QStringLiteral("StartDetach")).size(), 0);
}

void TelemetryTest::tidyingNeverDescendsIntoLinks()
{
    FakeCacheFiles files;
    const QString cache = QStringLiteral("C:\\t\\QMX_VintraCache_Dir");
    files.tree[cache] = {fileEntry("a.cache"), fileEntry("b.log"), linkEntry("link", true), dirEntry("sub"),
                         linkEntry("f.cache", false)};
    // The listings behind links are filled in on purpose: if tidying went through a link,
    // precious.txt would appear among the removed files.
    files.tree[cache + QStringLiteral("\\link")] = {fileEntry("precious.txt")};
    files.tree[cache + QStringLiteral("\\sub")] = {linkEntry("nested", true), fileEntry("inner.txt"), dirEntry("deeper")};
    files.tree[cache + QStringLiteral("\\sub\\nested")] = {fileEntry("precious.txt")};
    files.tree[cache + QStringLiteral("\\sub\\deeper")] = {fileEntry("x.cache")};

    // True because a.cache stays, which is what calls for an upload.
    QVERIFY(tidyVintraCache(cache, files));

    // Neither link is listed. Entries are handled in listing order and a subdirectory is finished
    // before its next sibling, so the nested link is removed before f.cache.
    QCOMPARE(files.listed, (QStringList{cache, cache + QStringLiteral("\\sub"), cache + QStringLiteral("\\sub\\deeper")}));
    QCOMPARE(files.removedLinks, (QStringList{cache + QStringLiteral("\\link/"), cache + QStringLiteral("\\sub\\nested/"),
                                              cache + QStringLiteral("\\f.cache")}));
    QCOMPARE(files.removedFiles, (QStringList{cache + QStringLiteral("\\b.log"), cache + QStringLiteral("\\sub\\inner.txt"),
                                              cache + QStringLiteral("\\sub\\deeper\\x.cache")}));
    // The deeper folder comes first, since a directory can only be removed once it is empty.
    QCOMPARE(files.removedDirectories, (QStringList{cache + QStringLiteral("\\sub\\deeper"), cache + QStringLiteral("\\sub")}));
}

void TelemetryTest::linkInCacheIsRemovedNotFollowed()
{
    TestEnv env;
    env.set("STARTDETACH_FAIL", QStringLiteral("1"));
    const QString temp = env.path(QStringLiteral("temp"));
    const QString cache = vintraCacheDirectory(temp);
    const QString target = env.path(QStringLiteral("precious"));
    QVERIFY(QDir().mkpath(cache));
    QVERIFY(QDir().mkpath(target + QStringLiteral("/inner")));
    QVERIFY(writeFile(target + QStringLiteral("\\keep.txt")));
    QVERIFY(writeFile(target + QStringLiteral("\\inner\\keep.cache")));
    QVERIFY(writeFile(cache + QStringLiteral("\\a.cache")));
    QVERIFY(writeFile(cache + QStringLiteral("\\b.log")));
    // One link directly in the cache, one inside a subdirectory that is
    // deleted as a whole.
    QVERIFY(QDir().mkpath(cache + QStringLiteral("\\sub")));
    const LinkKind kind = createDirectoryLink(cache + QStringLiteral("\\link"), target);
    if (kind == LinkKind::None)
        QSKIP("no directory link can be made here; tidyingNeverDescendsIntoLinks covers the decision");
    // Both links must be of the same kind, because the checks at the end choose their branch by
    // the first one.
    QCOMPARE(createDirectoryLink(cache + QStringLiteral("\\sub\\nested"), target), kind);
    // If the link did not resolve, the target would survive whatever tidying did and the test
    // would prove nothing.
    QVERIFY(QFileInfo::exists(cache + QStringLiteral("\\link\\keep.txt"))); // the link resolves

    prepareVintraCacheIn(temp);

    QCOMPARE(contents(target), (QStringList{QStringLiteral("inner/"), QStringLiteral("keep.txt")}));
    QVERIFY(QFileInfo::exists(target + QStringLiteral("\\inner\\keep.cache")));
    QVERIFY(!QFileInfo::exists(cache + QStringLiteral("\\b.log")));
    // With real Windows links the whole outcome can be checked: both links, the subdirectory and
    // the log file are gone and only the report is left.
    if (kind == LinkKind::Windows) {
        QCOMPARE(contents(cache), QStringList{QStringLiteral("a.cache")});
    } else {
        removeDirectoryLink(cache + QStringLiteral("\\link"), kind);
        removeDirectoryLink(cache + QStringLiteral("\\sub\\nested"), kind);
        // Wine deletes through a host link instead of removing it, so it
        // refuses RemoveDirectoryW on one that points at a non-empty folder
        // and the link stays; its target must survive all the same.
        qInfo("host symbolic links: the links themselves stay under Wine");
    }
}

void TelemetryTest::cacheDirectoryThatIsALinkIsLeftAlone()
{
    TestEnv env;
    env.set("STARTDETACH_FAIL", QStringLiteral("1"));
    const QString temp = env.path(QStringLiteral("temp"));
    const QString target = env.path(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(target));
    // The target holds one file that tidying would delete and one report that would trigger an
    // upload, so following the link would show in either check below.
    QVERIFY(writeFile(target + QStringLiteral("\\notes.txt")));
    QVERIFY(writeFile(target + QStringLiteral("\\r.cache")));
    const LinkKind kind = createDirectoryLink(vintraCacheDirectory(temp), target);
    if (kind == LinkKind::None)
        QSKIP("no directory link can be made here");

    prepareVintraCacheIn(temp);

    QVERIFY(isReparsePoint(vintraCacheDirectory(temp)));
    QCOMPARE(contents(target), (QStringList{QStringLiteral("notes.txt"), QStringLiteral("r.cache")}));
    QCOMPARE(JournalReader(env.journalDir()).records(QStringLiteral("lumo"), QStringLiteral("StartDetach")).size(), 0);
    // Taken away at the end so that deleting the sandbox does not meet the link.
    removeDirectoryLink(vintraCacheDirectory(temp), kind);
}

void TelemetryTest::cacheEndToEnd()
{
    TestEnv env;
    env.set("STARTDETACH_FAIL", QStringLiteral("1"));
    env.set("PLUGIN_VINTRASDK", env.path(QStringLiteral("plugins")));
    const QString temp = env.path(QStringLiteral("temp"));
    const QString cache = vintraCacheDirectory(temp);
    QVERIFY(QDir().mkpath(cache + QStringLiteral("\\sub")));
    QVERIFY(writeFile(cache + QStringLiteral("\\a.cache")));
    QVERIFY(writeFile(cache + QStringLiteral("\\b.txt")));

    // Runs the public entry, which finds the temporary directory itself. Windows looks at TMP
    // before TEMP, so both are set to the sandbox.
    QVERIFY(runProbe({QStringLiteral("cache")}, {{QStringLiteral("TMP"), temp}, {QStringLiteral("TEMP"), temp}}));

    QCOMPARE(contents(cache), QStringList{QStringLiteral("a.cache")});
    const QJsonObject start = onlyArgs(JournalReader(env.journalDir()), QStringLiteral("lumo"), QStringLiteral("StartDetach"));
    QCOMPARE(start.value(QStringLiteral("arguments")).toVariant().toStringList(),
             (QStringList{QStringLiteral("Run"), env.path(QStringLiteral("plugins\\vintrasdk.dll")),
                          QStringLiteral("cache_upload")}));
}

void TelemetryTest::disabledCacheIsNotTouchedForTheProcess()
{
    TestEnv env;
    env.set("STARTDETACH_FAIL", QStringLiteral("1"));
    // The setting is off when the probe starts. Its first preparation reads that, and the value
    // must hold for the rest of the process.
    TestEnv::setRegistryValue(vintraKeyPath(), QStringLiteral("cacheEnabled"), 0);
    const QString temp = env.path(QStringLiteral("temp"));
    const QString cache = vintraCacheDirectory(temp);
    QVERIFY(QDir().mkpath(cache + QStringLiteral("\\sub")));
    QVERIFY(writeFile(cache + QStringLiteral("\\a.cache")));
    QVERIFY(writeFile(cache + QStringLiteral("\\b.txt")));

    // The probe turns the setting on between its two preparations.
    QVERIFY(runProbe({QStringLiteral("cache-toggle")}, {{QStringLiteral("TMP"), temp}, {QStringLiteral("TEMP"), temp}}));

    // Proves that the probe did switch the setting on; otherwise the untouched cache below would
    // say nothing about the second preparation.
    QVERIFY(TestEnv::registryValue(vintraKeyPath(), QStringLiteral("cacheEnabled")).toBool());
    QCOMPARE(contents(cache), (QStringList{QStringLiteral("a.cache"), QStringLiteral("b.txt"), QStringLiteral("sub/")}));
    QCOMPARE(JournalReader(env.journalDir()).records(QStringLiteral("lumo"), QStringLiteral("StartDetach")).size(), 0);
}

void TelemetryTest::launcherRunsUploadEntry()
{
    TestEnv env;
    const QString launcher = QDir(env.binDir()).filePath(QStringLiteral("launcher.exe"));
    QVERIFY2(QFileInfo::exists(launcher), qPrintable(launcher));
    // STARTDETACH_FAIL is not set in this test, so the launcher really starts and needs a library
    // it can load.
    env.set("PLUGIN_VINTRASDK", env.binDir()); // the stand-in library lives beside the programs
    const QString temp = env.path(QStringLiteral("temp"));
    QVERIFY(QDir().mkpath(vintraCacheDirectory(temp)));
    // One report is enough to cause the upload; with an empty cache nothing would be started.
    QVERIFY(writeFile(vintraCacheDirectory(temp) + QStringLiteral("\\a.cache")));

    prepareVintraCacheIn(temp);

    // The launcher is detached: wait (bounded) for its call of EntryPoint.
    JournalReader journal(env.journalDir());
    QTRY_COMPARE_WITH_TIMEOUT(journal.records(QStringLiteral("vintrasdk"), QStringLiteral("EntryPoint")).size(), 1, 30000);
    const QString commandLine = onlyArgs(journal, QStringLiteral("vintrasdk"), QStringLiteral("EntryPoint"))
                                    .value(QStringLiteral("commandLine")).toString();
    QVERIFY2(commandLine.contains(QStringLiteral("cache_upload")), qPrintable(commandLine));
    const QJsonObject run = onlyArgs(journal, QStringLiteral("launcher"), QStringLiteral("run"));
    // Windows paths ignore case and QDir joins with "/", so both sides are brought to lower case
    // and the separators to backslashes.
    QCOMPARE(run.value(QStringLiteral("library")).toString().toLower(),
             QDir(env.binDir()).filePath(QStringLiteral("vintrasdk.dll")).replace(QLatin1Char('/'), QLatin1Char('\\')).toLower());
}

void TelemetryTest::alreadyLoadedLibraryIsUsed()
{
    TestEnv env;
    // The host's copy lives elsewhere; the plug-in directory holds another
    // one, which must not be loaded as a second copy.
    const QString hostCopy = env.path(QStringLiteral("office\\vintrasdk.dll"));
    QVERIFY(QFile::copy(QDir(env.binDir()).filePath(QStringLiteral("vintrasdk.dll")), hostCopy));
    env.set("PLUGIN_VINTRASDK", env.binDir());

    // The probe loads the host's copy before its first call into the bridge, so the bridge finds
    // the module already present.
    QVERIFY(runProbe({QStringLiteral("report"), QStringLiteral("--preload"), hostCopy}));

    JournalReader journal(env.journalDir());
    const QJsonObject state = onlyArgs(journal, QStringLiteral("probe"), QStringLiteral("state"));
    QVERIFY(state.value(QStringLiteral("usedLoadedModule")).toBool());
    QCOMPARE(state.value(QStringLiteral("resolved")).toInt(), 8);
    const QStringList copies = state.value(QStringLiteral("copies")).toVariant().toStringList();
    // A second load from the plug-in directory would make this 2. The path check after it shows
    // which copy is the one in use.
    QCOMPARE(copies.size(), 1);
    QCOMPARE(copies.first().toLower(), hostCopy.toLower());

    const QJsonObject dump = onlyArgs(journal, QStringLiteral("vintrasdk"), QStringLiteral("apm_dumpInfoReport"));
    // These values repeat the literals in the probe's report(), so a change there needs the same
    // change here.
    QCOMPARE(dump.value(QStringLiteral("name")).toString(), QStringLiteral("zynLagscoutLagRecover"));
    QCOMPARE(dump.value(QStringLiteral("number")).toInt(), 1);
    QCOMPARE(dump.value(QStringLiteral("fields")).toObject().value(QStringLiteral("app")).toString(), QStringLiteral("zyn"));
    QCOMPARE(dump.value(QStringLiteral("first")).toArray().size(), 0);
    QCOMPARE(dump.value(QStringLiteral("second")).toArray().size(), 0);

    const QJsonObject buf = onlyArgs(journal, QStringLiteral("vintrasdk"), QStringLiteral("apm_bufFileReport"));
    QCOMPARE(buf.value(QStringLiteral("type")).toInt(), 7);
    QCOMPARE(buf.value(QStringLiteral("kind")).toInt(), 3);
    QCOMPARE(buf.value(QStringLiteral("traceId")).toString(), QStringLiteral("{0a1b2c3d-0000-4000-8000-00000000abcd}"));
    const QJsonObject documents = buf.value(QStringLiteral("documents")).toObject();
    QCOMPARE(documents.value(QStringLiteral("crashinfo.json")).toString(), QStringLiteral("{\"a\":1}"));
    // The two bytes \xc3\xa9 are one accented letter in UTF-8, so this shows that non-ASCII
    // document bytes arrive intact.
    QCOMPARE(documents.value(QStringLiteral("stackwalkinfo.json")).toString(), QString::fromUtf8("{\"b\":\"\xc3\xa9\"}"));
    // The probe builds this name from a prefix, the trace identifier checked above and the .zip
    // ending.
    QCOMPARE(buf.value(QStringLiteral("archiveName")).toString(),
             QStringLiteral("12.1_zynHighFreqStackWalkInfo{0a1b2c3d-0000-4000-8000-00000000abcd}.zip"));
}

void TelemetryTest::libraryLoadedFromPluginDirectory()
{
    TestEnv env;
    const QString plugins = env.path(QStringLiteral("plugins"));
    // Nothing is preloaded here, so a copy in the sandbox's own plug-in folder is the one that
    // must be found; its path differs from the one beside the programs.
    QVERIFY(QFile::copy(QDir(env.binDir()).filePath(QStringLiteral("vintrasdk.dll")), plugins + QStringLiteral("\\vintrasdk.dll")));
    env.set("PLUGIN_VINTRASDK", plugins);

    QVERIFY(runProbe({QStringLiteral("report")}));

    JournalReader journal(env.journalDir());
    const QJsonObject state = onlyArgs(journal, QStringLiteral("probe"), QStringLiteral("state"));
    QVERIFY(!state.value(QStringLiteral("usedLoadedModule")).toBool());
    QCOMPARE(state.value(QStringLiteral("resolved")).toInt(), 8);
    // value(0) gives an empty string when no copy is loaded, so the comparison fails cleanly
    // instead of reading past the end.
    QCOMPARE(state.value(QStringLiteral("copies")).toVariant().toStringList().value(0).toLower(),
             (plugins + QStringLiteral("\\vintrasdk.dll")).toLower());
    QCOMPARE(journal.records(QStringLiteral("vintrasdk"), QStringLiteral("apm_dumpInfoReport")).size(), 1);
    QCOMPARE(journal.records(QStringLiteral("vintrasdk"), QStringLiteral("apm_bufFileReport")).size(), 1);
}

void TelemetryTest::missingLibraryDropsReports()
{
    TestEnv env;
    env.set("PLUGIN_VINTRASDK", env.path(QStringLiteral("plugins"))); // an empty folder

    QVERIFY(runProbe({QStringLiteral("report")}));

    JournalReader journal(env.journalDir());
    const QJsonObject state = onlyArgs(journal, QStringLiteral("probe"), QStringLiteral("state"));
    // The bridge object exists even without a library; it just has no entries resolved. Both
    // report calls still return, as the probe's exit code of 0 shows.
    QVERIFY(state.value(QStringLiteral("instance")).toBool());
    QCOMPARE(state.value(QStringLiteral("resolved")).toInt(), 0);
    QCOMPARE(state.value(QStringLiteral("copies")).toArray().size(), 0);
    QCOMPARE(journal.records(QStringLiteral("vintrasdk")).size(), 0);
}

void TelemetryTest::instanceIsNullAfterShutdown()
{
    TestEnv env;
    env.set("PLUGIN_VINTRASDK", env.path(QStringLiteral("plugins")));
    const QString marker = env.path(QStringLiteral("shutdown.txt"));
    // Success also means that instance() was not null while the program ran, since the probe exits
    // with 3 otherwise. The marker thus shows a change from alive to null.
    QVERIFY(runProbe({QStringLiteral("shutdown"), marker}));
    QFile file(marker);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("null"));
}

void TelemetryTest::tracingFlushHasNoEffect_data()
{
    QTest::addColumn<QByteArray>("traceId");
    QTest::newRow("with trace identifier") << QByteArray("{0a1b2c3d-0000-4000-8000-00000000abcd}");
    // This passes a pointer to an empty string, not a null pointer.
    QTest::newRow("without") << QByteArray("");
}

void TelemetryTest::tracingFlushHasNoEffect()
{
    QFETCH(QByteArray, traceId);
    TestEnv env;
    // Checked before and after the call: the first shows that the tracing library was not loaded
    // to begin with, the second that flushing did not load it.
    QVERIFY(GetModuleHandleW(L"spanlet.dll") == nullptr);
    flushTracesForFreeze(traceId.constData());
    QVERIFY(GetModuleHandleW(L"spanlet.dll") == nullptr);
    // Without filters this counts records from every source, so any journalled call at all would
    // fail the test.
    QCOMPARE(JournalReader(env.journalDir()).records().size(), 0);
}

// Creates a QCoreApplication without a GUI; runProbe needs one because it looks for the probe
// beside the running program.
QTEST_GUILESS_MAIN(TelemetryTest)
#include "tst_telemetry.moc"
