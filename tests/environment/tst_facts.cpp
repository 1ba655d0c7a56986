// The facts that go with a hang report: the drive kind decided over storage
// descriptor bytes, the bounded read of the open-document segment, the
// answers of the suite's optional modules, the suite version, and the
// recovery notification to the core.
#include "environment/environmentfacts.h"

#include <QtTest>

#include "monitor/processmetrics_win.h"
#include "monitor/processperformancemonitor.h"
#include "support/journalreader.h"
#include "support/loadedmodule.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

#include <QSharedMemory>

#include <cstring>

#include <windows.h>

namespace {

// A zeroed 4096-byte storage device descriptor with the vendor text at 64
// and the product text at 128 (offset 0 leaves a text out).
QByteArray descriptor(const QByteArray &vendor, const QByteArray &product)
{
    // The zero fill also ends each text, because the byte after a copied text is already NUL.
    QByteArray bytes(4096, '\0');
    // Writes one text and the 4-byte offset that points to it, in the machine's byte order. A null
    // text leaves the offset at 0. The test is isNull and not isEmpty, so an empty but non-null
    // text would still get an offset.
    auto put = [&](int offsetField, int at, const QByteArray &text) {
        if (text.isNull())
            return;
        const quint32 offset = quint32(at);
        std::memcpy(bytes.data() + offsetField, &offset, 4);
        std::memcpy(bytes.data() + at, text.constData(), size_t(text.size()));
    };
    // Bytes 12 and 16 are where a STORAGE_DEVICE_DESCRIPTOR keeps the offsets of the vendor and
    // product ids. The texts at 64 and 128 lie well clear of these fields, and a vendor text of up
    // to 63 bytes keeps its ending NUL.
    put(12, 64, vendor);
    put(16, 128, product);
    return bytes;
}

// Redirects both offsets but leaves any texts where they are, so a row can hold a telling text
// that the offsets do not reach. The array is passed by value, so the caller's copy stays as it
// was. It must have at least 20 bytes, since the writes are not checked against its size.
QByteArray withOffsets(QByteArray bytes, quint32 vendorOffset, quint32 productOffset)
{
    std::memcpy(bytes.data() + 12, &vendorOffset, 4);
    std::memcpy(bytes.data() + 16, &productOffset, 4);
    return bytes;
}


// The path names no registry hive; picking one is left to setRegistryValue.
const QString versionKey = QStringLiteral("Software\\tarnwell\\office\\6.0\\Common");

} // namespace

// The slots run in the order in which they are declared, and one pair depends on it:
// suiteVersionReadAgainWhileEmpty fills the process-wide version cache that versionOnlyForPictor
// later expects to hold 6.1.8512. Keep that order when adding or moving tests. Apart from this
// cache, each test sets up its own modules, environment and shared memory and gives them up at its
// end.
class FactsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void driveKindFromDescriptor_data();
    void driveKindFromDescriptor();
    void driveTypeNames_data();
    void driveTypeNames();
    void volumeDevicePaths_data();
    void volumeDevicePaths();
    void drivesOfThisMachine();

    void documentIdFromSegment_data();
    void documentIdFromSegment();
    void documentIdFromSharedSegment_data();
    void documentIdFromSharedSegment();

    void suiteVersionReadAgainWhileEmpty();
    void versionOnlyForPictor_data();
    void versionOnlyForPictor();
    void processStageAndRestartFlag_data();
    void processStageAndRestartFlag();
    void factsOfAReport();

    void coreNotifiedOfRecovery_data();
    void coreNotifiedOfRecovery();
    void recoveryNotificationRunsOnTheApplicationThread();
};

void FactsTest::initTestCase()
{
    // Runs once before the tests, so a version left in the registry by an earlier run cannot be
    // cached before the version test starts.
    TestEnv::clearRegistry();
}

void FactsTest::driveKindFromDescriptor_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // 1 means the drive reports a seek penalty, 0 that it reports none, and -1 that the query
    // failed. The value counts only where the descriptor text does not already name a solid-state
    // drive.
    QTest::addColumn<int>("seekPenalty");
    QTest::addColumn<bool>("saysSsd");
    QTest::addColumn<QString>("kind");

    // Must stay a null array: descriptor() tells a text that is left out from an empty one by
    // isNull.
    const QByteArray none; // null: text left out
    // The seek value 1 would mean a hard disk, but the vendor text decides first.
    QTest::newRow("NVMe vendor, no seek query needed") << descriptor("NVMe", "WDC WD10") << 1 << true << "DRIVE_SSD";
    QTest::newRow("nvme vendor") << descriptor("nvme", none) << -1 << true << "DRIVE_SSD";
    // Just the two spellings NVMe and nvme count, so this row falls through to the seek value 1
    // and becomes DRIVE_HDD. A comparison that ignored case would fail here.
    QTest::newRow("NVME vendor is neither spelling") << descriptor("NVME", "WDC WD10") << 1 << false << "DRIVE_HDD";
    QTest::newRow("SSD product") << descriptor("ATA", "Samsung SSD 860") << 1 << true << "DRIVE_SSD";
    QTest::newRow("ssd product") << descriptor("ATA", "tiny-ssd") << 1 << true << "DRIVE_SSD";
    QTest::newRow("Solid State product") << descriptor(none, "KINGSTON Solid State Disk") << 1 << true << "DRIVE_SSD";
    QTest::newRow("SOLID STATE product") << descriptor(none, "SOLID STATE") << -1 << true << "DRIVE_SSD";
    QTest::newRow("seek penalty") << descriptor("ATA", "WDC WD10EZEX") << 1 << false << "DRIVE_HDD";
    QTest::newRow("no seek penalty") << descriptor("ATA", "WDC WD10EZEX") << 0 << false << "DRIVE_SSD";
    QTest::newRow("seek query failed") << descriptor("ATA", "WDC WD10EZEX") << -1 << false << "DRIVE_FIXED";
    // Both texts are present at 64 and 128, yet with offsets of 0 they must not be found. The seek
    // value 1 then gives DRIVE_HDD.
    QTest::newRow("offset 0 means no text") << withOffsets(descriptor("NVMe", "SSD"), 0, 0) << 1 << false << "DRIVE_HDD";
    // 4096 is the first position past the 4096-byte buffer, and 0x7fffffff is the largest signed
    // 32-bit value, which would overflow if a length were added to it as an int. Both texts count
    // as absent, so DRIVE_SSD comes from the seek value 0 alone and saysSsd stays false.
    QTest::newRow("offsets past the buffer") << withOffsets(descriptor("NVMe", "SSD"), 4096, 0x7fffffff) << 0 << false
                                             << "DRIVE_SSD";
    // The letters SSD fill bytes 197 to 199, the last three of the array, and the product text
    // starts at 150. The search has to cover all 50 remaining bytes and stop at the end of the
    // array, as there is no NUL to stop it.
    QByteArray unterminated(200, 'x');
    unterminated.replace(197, 3, "SSD");
    QTest::newRow("product running to the end without NUL")
        << withOffsets(unterminated, 0, 150) << 1 << true << "DRIVE_SSD";
    QTest::newRow("empty descriptor") << QByteArray() << 1 << false << "DRIVE_HDD";
    // Cut to 14 bytes, the array holds two of the four bytes of the vendor offset and nothing of
    // the product offset. Neither may be read, and with the seek query failed as well the kind
    // stays DRIVE_FIXED.
    QTest::newRow("descriptor cut inside the offsets") << descriptor("NVMe", "SSD").left(14) << -1 << false
                                                       << "DRIVE_FIXED";
}

void FactsTest::driveKindFromDescriptor()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, seekPenalty);
    QFETCH(bool, saysSsd);
    QFETCH(QString, kind);
    // The text check is compared on its own before the full decision, because DRIVE_SSD can come
    // from either the text or the seek value and the kind alone would not tell which.
    QCOMPARE(descriptorSaysSsd(bytes), saysSsd);
    QCOMPARE(fixedDriveKindFromDescriptor(bytes, seekPenalty), kind);
}

void FactsTest::driveTypeNames_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0u << "DRIVE_UNKNOWN";
    QTest::newRow("1") << 1u << "DRIVE_NO_ROOT_DIR";
    QTest::newRow("2") << 2u << "DRIVE_REMOVABLE";
    QTest::newRow("3") << 3u << "DRIVE_FIXED";
    QTest::newRow("4") << 4u << "DRIVE_REMOTE";
    QTest::newRow("5") << 5u << "DRIVE_CDROM";
    QTest::newRow("6") << 6u << "DRIVE_RAMDISK";
    // The first code beyond the known ones. Together with the row of all bits set it shows that
    // larger codes fall back to DRIVE_UNKNOWN, the same name as code 0.
    QTest::newRow("7") << 7u << "DRIVE_UNKNOWN";
    QTest::newRow("all bits") << 0xffffffffu << "DRIVE_UNKNOWN";
}

void FactsTest::driveTypeNames()
{
    QFETCH(uint, code);
    QFETCH(QString, name);
    QCOMPARE(driveTypeNameForCode(code), name);
}

void FactsTest::volumeDevicePaths_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("volume");
    // The trailing slash has to go: on Windows \\.\C: opens the volume itself, while the same path
    // with a backslash at the end means its root directory. The letter keeps its case, as the row
    // with d: shows.
    QTest::newRow("drive root") << "C:/" << "\\\\.\\C:";
    QTest::newRow("drive only") << "d:" << "\\\\.\\d:";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("one character") << "C" << "";
    // Paths that do not begin with a letter and a colon have no volume path here, and the empty
    // result tells the caller so.
    QTest::newRow("mounted folder") << "/mnt/data/" << "";
    QTest::newRow("share") << "\\\\server\\share\\" << "";
}

void FactsTest::volumeDevicePaths()
{
    QFETCH(QString, root);
    QFETCH(QString, volume);
    QCOMPARE(volumeDevicePath(root), volume);
}

// Wine does not answer the storage queries: the real calls take their
// failure path and the fixed drive stays "DRIVE_FIXED".
void FactsTest::drivesOfThisMachine()
{
    // Neither a mounted folder nor an empty root yields a volume path, so there is no device to
    // query and the general name DRIVE_FIXED must come back.
    QCOMPARE(fixedDriveKind(QStringLiteral("/mnt/data/")), QStringLiteral("DRIVE_FIXED"));
    QCOMPARE(fixedDriveKind(QString()), QStringLiteral("DRIVE_FIXED"));
    const QString c = fixedDriveKind(QStringLiteral("C:/"));
    qInfo("fixedDriveKind(C:/) = %s", qPrintable(c));
    QCOMPARE(c, QStringLiteral("DRIVE_FIXED"));
    QCOMPARE(driveTypeName(QStringLiteral("C:/")), QStringLiteral("DRIVE_FIXED"));

    // The real drives differ from machine to machine, so the test accepts a set of names.
    // DRIVE_UNKNOWN and DRIVE_NO_ROOT_DIR are not in it, so a failed lookup does not pass.
    const QStringList names{QStringLiteral("DRIVE_FIXED"), QStringLiteral("DRIVE_HDD"), QStringLiteral("DRIVE_SSD"),
                            QStringLiteral("DRIVE_REMOTE"), QStringLiteral("DRIVE_REMOVABLE")};
    TestEnv env;
    const QString system = systemDriveType();
    QVERIFY2(names.contains(system), qPrintable(system));
    // Asking a second time must give the same name.
    QCOMPARE(systemDriveType(), system);
    const QString launch = launchDriveType();
    QVERIFY2(names.contains(launch), qPrintable(launch));
}

void FactsTest::documentIdFromSegment_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("id");

    const QByteArray uuid("{0f8fad5b-d9cb-469f-a165-70867728950e}");
    // The size is 43: 38 characters of UUID, the NUL and four bytes of junk. Reading has to end at
    // the NUL, or the junk would spoil the UUID.
    QTest::newRow("braced UUID with NUL") << uuid + '\0' + "junk" << uuid.size() + 5 << QString::fromLatin1(uuid);
    // The form without braces is accepted and returned as it was found; no braces are added.
    QTest::newRow("UUID without braces") << uuid.mid(1, 36) + '\0' << 37 << QString::fromLatin1(uuid.mid(1, 36));
    // The size of 38 ends right after the closing brace, so the text is complete without a NUL.
    // The four letters behind it are outside the given size and do not reach the segment copy.
    QTest::newRow("segment ends at the UUID, no NUL") << uuid + "ffff" << uuid.size() << QString::fromLatin1(uuid);
    QTest::newRow("bad digit") << QByteArray("{0f8fad5b-d9cb-469f-a165-70867728950g}") << 38 << QString();
    // The length 12 is given explicitly so that the NUL after the eleven characters becomes part
    // of the array; without it the constructor would stop at that NUL.
    QTest::newRow("not a UUID") << QByteArray("document-17\0", 12) << 12 << QString();
    QTest::newRow("empty text") << QByteArray(8, '\0') << 8 << QString();
    QTest::newRow("zero size") << uuid << 0 << QString();
    QTest::newRow("negative size") << uuid << -4 << QString();
    QTest::newRow("cut inside the UUID") << uuid << 20 << QString();
}

void FactsTest::documentIdFromSegment()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, size);
    QFETCH(QString, id);
    // A copy of exactly the bytes in question, so nothing follows them.
    QByteArray exact = bytes.left(qMax(size, 0));
    // The block is exactly as large as the bytes in question, so a read beyond them leaves the
    // allocation instead of meeting harmless data. With nothing to copy, one byte is still
    // allocated.
    std::unique_ptr<char[]> segment(new char[size_t(qMax(exact.size(), 1))]);
    std::memcpy(segment.get(), exact.constData(), size_t(exact.size()));
    // The size goes in as the row gives it, including 0 and -4; just the copy above is limited to
    // zero or more.
    QCOMPARE(openDocumentIdFromSegment(segment.get(), size), id);
    // A null segment must give an empty id whatever size comes with it, so this is repeated for
    // each row.
    QCOMPARE(openDocumentIdFromSegment(nullptr, size), QString());
}

void FactsTest::documentIdFromSharedSegment_data()
{
    QTest::addColumn<bool>("create");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("writerHoldsLock");

    const QByteArray uuid("{7c9e6679-7425-40de-944b-e07fc1f90ae7}");
    QTest::newRow("UUID") << true << uuid + '\0' << int(uuid.size() + 1) << QString::fromLatin1(uuid) << false;
    QTest::newRow("not a UUID") << true << QByteArray("hello\0", 6) << 6 << QString() << false;
    // A page filled to its end: the read must stop at the segment's size.
    QTest::newRow("full page without NUL") << true << QByteArray(4096, 'a') << 4096 << QString() << false;
    QTest::newRow("no segment") << false << QByteArray() << 0 << QString() << false;
    // The writer (possibly the hung thread) holds the segment's lock: the
    // read must neither wait for it nor miss the identifier.
    QTest::newRow("writer holds the lock") << true << uuid + '\0' << int(uuid.size() + 1)
                                           << QString::fromLatin1(uuid) << true;
}

void FactsTest::documentIdFromSharedSegment()
{
    QFETCH(bool, create);
    QFETCH(QByteArray, content);
    QFETCH(int, size);
    QFETCH(QString, id);
    QFETCH(bool, writerHoldsLock);
    const QString type = QStringLiteral("zyncalc");
    // The key is the application type followed by a fixed suffix, and openDocumentId has to build
    // the same one. The object detaches when the function ends, and Windows drops a segment once
    // its last user is gone, so the row without a segment does not find the one from the row
    // before.
    QSharedMemory segment(type + QStringLiteral("_OpenDocInfoRelateId"));
    if (create) {
        QVERIFY2(segment.create(size), qPrintable(segment.errorString()));
        std::memcpy(segment.data(), content.constData(), size_t(content.size()));
    }
    if (writerHoldsLock) {
        QVERIFY2(segment.lock(), qPrintable(segment.errorString()));
        // The read runs on another thread so that a read waiting for the
        // lock shows as a failure here instead of a stuck test; the lock is
        // given back before any check, so that thread always ends.
        QString read;
        // The type is captured by value and the result by reference. The result is looked at only
        // after the last wait, when the thread has finished, so no further locking is needed.
        QScopedPointer<QThread> reader(QThread::create([&read, type] { read = openDocumentId(type); }));
        reader->start();
        // Remembers whether the read came back within 20 seconds while the lock was still held.
        // The check on it waits until after the unlock, since a failing check returns at once and
        // would leave the reader blocked.
        const bool returnedWhileLocked = reader->wait(20000);
        segment.unlock();
        // No time limit is needed here: the lock is free, so even a read that had been waiting for
        // it can finish. The thread object must not be destroyed while its thread still runs.
        reader->wait();
        QVERIFY2(returnedWhileLocked, "the read waited for the writer's lock");
        QCOMPARE(read, id);
    }
    // Runs for each row. In the locked row it reads a second time, from this thread and with the
    // lock given back, and must find the same identifier.
    QCOMPARE(openDocumentId(type), id);
    QCOMPARE(openDocumentId(QString()), QString());
}

// Runs first of everything that asks for the version: the cache keeps the
// first non-empty answer for the rest of the process.
void FactsTest::suiteVersionReadAgainWhileEmpty()
{
    TestEnv::clearRegistry();
    // An empty answer must not be cached. If it were, the version written on the next line would
    // stay unseen for the rest of the process.
    QCOMPARE(suiteVersion(), QString());
    TestEnv::setRegistryValue(versionKey, QStringLiteral("Version"), QStringLiteral("6.1.8512"));
    QCOMPARE(suiteVersion(), QStringLiteral("6.1.8512"));
    // The registry now says 7.0, but the earlier answer has to stay, which shows that the value
    // comes from the cache and is not read again.
    TestEnv::setRegistryValue(versionKey, QStringLiteral("Version"), QStringLiteral("7.0"));
    QCOMPARE(suiteVersion(), QStringLiteral("6.1.8512"));
}

void FactsTest::versionOnlyForPictor_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("hasVersion");
    QTest::newRow("pictor") << "pictor" << true;
    // The type is matched exactly: another case or a longer name that starts with pictor gets no
    // version.
    QTest::newRow("Pictor") << "Pictor" << false;
    QTest::newRow("pictor-preview") << "pictor-preview" << false;
    QTest::newRow("zyn") << "zyn" << false;
    QTest::newRow("zynoffice") << "zynoffice" << false;
}

void FactsTest::versionOnlyForPictor()
{
    QFETCH(QString, type);
    QFETCH(bool, hasVersion);
    TestEnv env;
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.appType = type;
    KMonitorTestPeer(monitor).setRun(run);
    QMap<QString, QString> fields;
    monitor.addEnvironmentFacts(fields);
    QCOMPARE(fields.value(QStringLiteral("app")), type);
    QCOMPARE(fields.contains(QStringLiteral("appver")), hasVersion);
    if (hasVersion)
        QCOMPARE(fields.value(QStringLiteral("appver")), QStringLiteral("6.1.8512"));
}

void FactsTest::processStageAndRestartFlag_data()
{
    QTest::addColumn<bool>("loadQmx");
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("loadKorbiel");
    QTest::addColumn<QString>("restarted");
    QTest::addColumn<QString>("procstage");
    QTest::addColumn<QString>("restartapp");
    // The environment offers 5 and 1, yet without the modules the defaults 0 and -1 are expected.
    // This shows that the answers come through the modules and that the variables are not read
    // directly.
    QTest::newRow("neither module") << false << "5" << false << "1" << "0" << "-1";
    QTest::newRow("stage 3, restarted") << true << "3" << true << "1" << "3" << "1";
    // The stage is a signed number: -2 must arrive as it is, neither replaced by the default 0 nor
    // turned into a large unsigned value.
    QTest::newRow("negative stage, not restarted") << true << "-2" << true << "0" << "-2" << "0";
    // Each module is looked up by itself, so a missing qmx must not keep the answer of korbiel
    // from being used.
    QTest::newRow("only korbiel") << false << "3" << true << "1" << "0" << "1";
}

void FactsTest::processStageAndRestartFlag()
{
    QFETCH(bool, loadQmx);
    QFETCH(QString, stage);
    QFETCH(bool, loadKorbiel);
    QFETCH(QString, restarted);
    QFETCH(QString, procstage);
    QFETCH(QString, restartapp);
    TestEnv env;
    env.set("PROCESS_STAGE", stage);
    env.set("RESTART_APP", restarted);
    std::unique_ptr<LoadedModule> qmx(loadQmx ? new LoadedModule(L"qmx.dll") : nullptr);
    std::unique_ptr<LoadedModule> korbiel(loadKorbiel ? new LoadedModule(L"korbiel.dll") : nullptr);
    QVERIFY(!qmx || qmx->isLoaded());
    QVERIFY(!korbiel || korbiel->isLoaded());

    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.appType = QStringLiteral("zyn");
    KMonitorTestPeer(monitor).setRun(run);
    QMap<QString, QString> fields;
    monitor.addEnvironmentFacts(fields);
    QCOMPARE(fields.value(QStringLiteral("procstage")), procstage);
    QCOMPARE(fields.value(QStringLiteral("restartapp")), restartapp);
    JournalReader journal(env.journalDir());
    QCOMPARE(journal.records(QStringLiteral("qmx"), QStringLiteral("GetProcessStage")).size(), loadQmx ? 1 : 0);
    QCOMPARE(journal.records(QStringLiteral("korbiel"), QStringLiteral("IsRestartApp")).size(), loadKorbiel ? 1 : 0);
}

void FactsTest::factsOfAReport()
{
    TestEnv env;
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.appType = QStringLiteral("zyn");
    run.processMetrics.reset(new KProcessMetrics(GetCurrentProcessId()));
    KMonitorTestPeer(monitor).setRun(run);
    QMap<QString, QString> fields{{QStringLiteral("ver"), QStringLiteral("old")},
                                  {QStringLiteral("resptype"), QStringLiteral("2")}};
    monitor.addEnvironmentFacts(fields);

    const QStringList keys{QStringLiteral("app"),       QStringLiteral("cpucount"),    QStringLiteral("launchdrive"),
                           QStringLiteral("membytes"),  QStringLiteral("procstage"),   QStringLiteral("resptype"),
                           QStringLiteral("restartapp"),  QStringLiteral("systemdrive"), QStringLiteral("ver")};
    QCOMPARE(fields.keys().join(QLatin1Char(' ')), keys.join(QLatin1Char(' ')));
    QCOMPARE(fields.value(QStringLiteral("resptype")), QStringLiteral("2"));
    QCOMPARE(fields.value(QStringLiteral("ver")), QStringLiteral("1.09"));
    QCOMPARE(fields.value(QStringLiteral("app")), QStringLiteral("zyn"));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    QCOMPARE(fields.value(QStringLiteral("cpucount")), QString::number(info.dwNumberOfProcessors));
    bool numeric = false;
    fields.value(QStringLiteral("membytes")).toUInt(&numeric);
    QVERIFY(numeric);
    QCOMPARE(fields.value(QStringLiteral("systemdrive")), systemDriveType());
    QCOMPARE(fields.value(QStringLiteral("launchdrive")), launchDriveType());
}

void FactsTest::coreNotifiedOfRecovery_data()
{
    QTest::addColumn<bool>("loadCore");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("notified");
    // Two conditions must both hold for a notification: the type is exactly zyn, in lower case,
    // and the core module is already loaded. Each of the other rows breaks one of them.
    QTest::newRow("zyn with its core") << true << "zyn" << true;
    QTest::newRow("zyn without its core") << false << "zyn" << false;
    QTest::newRow("other application") << true << "zyncalc" << false;
    QTest::newRow("Zyn") << true << "Zyn" << false;
}

void FactsTest::coreNotifiedOfRecovery()
{
    QFETCH(bool, loadCore);
    QFETCH(QString, type);
    QFETCH(bool, notified);
    TestEnv env;
    std::unique_ptr<LoadedModule> core(loadCore ? new LoadedModule(L"zyncore.dll") : nullptr);
    QVERIFY(!core || core->isLoaded());
    notifyCoreRecovered(type);
    JournalReader journal(env.journalDir());
    const QList<QJsonObject> notes = journal.records(QStringLiteral("zyncore"), QStringLiteral("notify"));
    // Exactly one call is expected, so a notification sent twice fails too. The return below keeps
    // the rows without a call from reading the first entry of an empty list.
    QCOMPARE(notes.size(), notified ? 1 : 0);
    if (!notified)
        return;
    const QJsonObject args = notes[0].value("args").toObject();
    QCOMPARE(args.value("code").toInt(), 209);
    QCOMPARE(args.value("senderMatches").toBool(), true);
    QCOMPARE(args.value("trailing").toInt(), 0);
    // JSON numbers are doubles, which hold any 32-bit thread id exactly, while toInt could not
    // return an id above the signed range. The call was made directly, so it must have run on this
    // thread.
    QCOMPARE(quint32(args.value("thread").toDouble()), quint32(GetCurrentThreadId()));
}

// The monitoring loop queues the notification to the application object;
// it must run there, not on the thread that queued it.
void FactsTest::recoveryNotificationRunsOnTheApplicationThread()
{
    TestEnv env;
    // Lives until the end of the function, so the module is still loaded when the queued call is
    // finally delivered.
    LoadedModule core(L"zyncore.dll");
    QVERIFY(core.isLoaded());
    quint32 queuingThread = 0;
    QThread *worker = QThread::create([&queuingThread] {
        queuingThread = GetCurrentThreadId();
        // The queued connection only posts an event to the application object and returns. The
        // lambda then runs on the thread that object belongs to, which is the test's thread, once
        // its event loop gets to it.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { notifyCoreRecovered(QStringLiteral("zyn")); },
                                  Qt::QueuedConnection);
    });
    worker->start();
    // The wait does not process events, so the notification is still pending afterwards. It does
    // make sure that queuingThread has been written and that the thread has ended before it is
    // deleted.
    QVERIFY(worker->wait(10000));
    delete worker;
    JournalReader journal(env.journalDir());
    // Processes events while it repeats the comparison, and this is what lets the queued call run.
    // A plain QCOMPARE here would find no record.
    QTRY_COMPARE_WITH_TIMEOUT(journal.records(QStringLiteral("zyncore"), QStringLiteral("notify")).size(), 1, 10000);
    const QJsonObject args = journal.records(QStringLiteral("zyncore"), QStringLiteral("notify"))[0].value("args").toObject();
    QCOMPARE(quint32(args.value("thread").toDouble()), quint32(GetCurrentThreadId()));
    // Makes sure that the call really was queued from another thread; otherwise the comparison
    // above would prove nothing.
    QVERIFY(queuingThread != GetCurrentThreadId());
}

// The application object made here is the one that the recovery test queues its call to.
QTEST_GUILESS_MAIN(FactsTest)
#include "tst_facts.moc"
