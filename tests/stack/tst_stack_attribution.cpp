// Attribution of raw addresses to modules over value tables: system paths,
// resolution and the images a sample names.
#include "stack/moduletable.h"

#include <QtTest>

#include "stack/callstacksampler.h"
#include "stack/codeview.h"
#include "stack/stackcapture.h"
#include "stack/stackcapture_win.h"
#include "stack/stackdocuments.h"
#include "stackfixtures.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// Checks KModuleTable and the helpers around it in three steps: which paths count as system paths,
// how raw addresses become frames with a module and an offset, and which images a sample's frames
// name. Tables are filled from value rows, and refreshes and signature reads go to lambdas that
// count or record their calls, so resolving does not depend on the modules of the test process.
// The last test covers lifetime: a sample must stay readable after the table that attributed it
// has changed or gone.
class AttributionTest : public QObject
{
    Q_OBJECT
private slots:
    void systemPath_data();
    void systemPath();
    void resolve_data();
    void resolve();
    void collectImages();
    void framesOutliveTheirTable_data();
    void framesOutliveTheirTable();
};

// The rows pin the match down: case and slash direction do not matter, the drive does, and the
// directory name must end at a separator. "C:\WindowsApps" starts with the same letters as
// "C:\Windows" and still has to give false.
void AttributionTest::systemPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("system");
    QTest::newRow("upper case") << "C:\\WINDOWS\\System32\\ntdll.dll" << true;
    QTest::newRow("forward slashes") << "c:/windows/x.dll" << true;
    QTest::newRow("lower case") << "c:\\windows\\system32\\kernel32.dll" << true;
    QTest::newRow("other drive") << "D:\\Windows\\x.dll" << false;
    QTest::newRow("suite") << "C:\\suite\\office\\app.exe" << false;
    QTest::newRow("prefix only") << "C:\\WindowsApps\\x.dll" << false;
    QTest::newRow("empty") << "" << false;
}

void AttributionTest::systemPath()
{
    QFETCH(QString, path);
    QFETCH(bool, system);
    QCOMPARE(isSystemModulePath(path.toStdString()), system);
}

void AttributionTest::resolve_data()
{
    QTest::addColumn<bool>("startEmpty"); // table empty until the first refresh
    QTest::addColumn<Addresses>("raw");
    // Sample states travel as int in the columns and are cast back to SampleState in resolve().
    QTest::addColumn<int>("initialState");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("refreshes");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<Offsets>("offsets");
    QTest::addColumn<QString>("chainId");

    // The table starts empty, so the first address forces the single refresh and the other two use
    // its rows. Offsets are address minus base: 0x10001005 - 0x10001000 = 5. The chain skips
    // ntdll.dll, which is in the Windows directory, and is named by the first frame outside it,
    // app.exe, with the offset padded to 16 hex digits.
    QTest::newRow("first resolution refreshes once")
        << true << Addresses{0x20000010, 0x10000123, 0x10001005} << int(Captured) << true << int(Resolved) << 1
        << QStringList{"ntdll.dll", "app.exe", "core.dll"} << Offsets{0x10, 0x123, 0x5}
        << QStringLiteral("app.exe[0x0000000000000123]");
    // A row's last address is inclusive: app.exe covers 0x10000000 to 0x10000FFF, so 0x10000FFF is
    // still its offset 0xFFF, while 0x10001000 is already offset 0 of core.dll.
    QTest::newRow("base gives offset 0, last is inside")
        << false << Addresses{0x10000000, 0x10000FFF, 0x10001000} << int(Captured) << true << int(Resolved) << 0
        << QStringList{"app.exe", "app.exe", "core.dll"} << Offsets{0, 0xFFF, 0}
        << QStringLiteral("app.exe[0x0000000000000000]");
    // ntdll.dll ends at 0x20000FFF, so 0x20001000 belongs to nothing even after the refresh. The
    // result is false and the state stays Captured, yet the frame found before the miss and its
    // chain are kept.
    QTest::newRow("last plus one of the last module misses")
        << false << Addresses{0x10000010, 0x20001000} << int(Captured) << false << int(Captured) << 1
        << QStringList{"app.exe"} << Offsets{0x10} << QStringLiteral("app.exe[0x0000000000000010]");
    QTest::newRow("gap between modules: one refresh, then false")
        << false << Addresses{0x10000010, 0x15000000} << int(Captured) << false << int(Captured) << 1
        << QStringList{"app.exe"} << Offsets{0x10} << QStringLiteral("app.exe[0x0000000000000010]");
    QTest::newRow("below every module") << false << Addresses{0x1000} << int(Captured) << false << int(Captured) << 1
                                        << QStringList{} << Offsets{} << QString();
    // Without addresses the call fails early: even an empty table is not refreshed.
    QTest::newRow("no addresses, no refresh") << true << Addresses{} << int(Captured) << false << int(Captured) << 0
                                              << QStringList{} << Offsets{} << QString();
    // The address lies in no module, so true with no refresh and no frames shows that a resolved
    // sample is returned untouched, without any lookup.
    QTest::newRow("already resolved") << true << Addresses{0x15000000} << int(Resolved) << true << int(Resolved) << 0
                                      << QStringList{} << Offsets{} << QString();
    QTest::newRow("already filtered") << true << Addresses{0x15000000} << int(Filtered) << true << int(Filtered) << 0
                                      << QStringList{} << Offsets{} << QString();
    // With each frame in the Windows directory the sample still counts as resolved, but chainId
    // and chainModule stay empty.
    QTest::newRow("all in the Windows directory: no chain")
        << false << Addresses{0x20000010, 0x20000020} << int(Captured) << true << int(Resolved) << 0
        << QStringList{"ntdll.dll", "ntdll.dll"} << Offsets{0x10, 0x20} << QString();
    QTest::newRow("empty state is resolved too") << false << Addresses{0x10001004} << int(Empty) << true
                                                 << int(Resolved) << 0 << QStringList{"core.dll"} << Offsets{4}
                                                 << QStringLiteral("core.dll[0x0000000000000004]");
}

void AttributionTest::resolve()
{
    QFETCH(bool, startEmpty);
    QFETCH(Addresses, raw);
    QFETCH(int, initialState);
    QFETCH(bool, ok);
    QFETCH(int, state);
    QFETCH(int, refreshes);
    QFETCH(QStringList, names);
    QFETCH(Offsets, offsets);
    QFETCH(QString, chainId);

    KModuleTable table;
    int refreshCount = 0;
    // The source hands back the same rows each time, so an address that missed before a refresh
    // misses after it too, and the count shows whether resolve() asks again.
    table.setRefreshSource([&](std::vector<ModuleRecord> &rows) {
        ++refreshCount;
        rows = threeModules();
        return true;
    });
    if (!startEmpty)
        table.setRows(threeModules());

    KCallStackSample sample;
    sample.rawFrames.assign(raw.begin(), raw.end());
    sample.state = SampleState(initialState);
    bool mayRefresh = true;
    QCOMPARE(table.resolve(sample, mayRefresh), ok);
    QCOMPARE(int(sample.state), state);
    QCOMPARE(refreshCount, refreshes);
    // mayRefresh is passed in and out: a refresh uses it up, so a caller sharing the flag between
    // calls gets at most one refresh from it.
    QCOMPARE(mayRefresh, refreshes == 0);

    QStringList gotNames;
    Offsets gotOffsets;
    for (const StackFrame &f : sample.frames) {
        gotNames << QString::fromStdString(f.moduleName);
        gotOffsets << f.offset;
        // Looking up the frame's own base gives the row it came from. The pointer is compared at
        // once, while the table still holds the rows used by resolve(); moduleEnd is exclusive,
        // hence last + 1.
        const ModuleRecord *r = table.find(f.moduleBase);
        QVERIFY(r);
        QCOMPARE(f.moduleEnd, r->last + 1);
        QCOMPARE(QString::fromStdString(f.modulePath), QString::fromStdString(r->path));
        // The frame refers to its row's texts instead of copying them.
        QVERIFY(&f.modulePath.str() == &r->path.str());
        QVERIFY(&f.moduleName.str() == &r->name.str());
    }
    QCOMPARE(gotNames, names);
    QCOMPARE(gotOffsets, offsets);
    QCOMPARE(QString::fromStdString(sample.chainId), chainId);
    // The module is the part of the chain id before the bracket; an empty id gives an empty
    // module, which covers the rows without a chain.
    QCOMPARE(QString::fromStdString(sample.chainModule), chainId.section(QLatin1Char('['), 0, 0));
}

void AttributionTest::collectImages()
{
    KModuleTable table;
    QStringList asked;
    // Stands in for the real reader and records each path asked for. The core branch returns
    // before setting pdbPath, which is the case of a module without a PDB name.
    table.setSignatureReader([&](const std::string &path, uint64_t, uint64_t, std::string &pdbPath) {
        asked << QString::fromStdString(path);
        if (path.find("core") != std::string::npos)
            return std::string("UNKNOW");
        pdbPath = path.find("app") != std::string::npos ? "D:\\build\\out\\app.pdb" : "plain.pdb";
        return std::string("SIG");
    });
    KCallStackSample sample;
    StackFrame a = frameAt("app.exe", 1, "C:\\suite\\office\\app.exe");
    a.moduleBase = 0x10000000;
    a.moduleEnd = 0x10003000;
    StackFrame other = a;
    other.modulePath = "C:\\elsewhere\\app.exe"; // same file name: no second entry
    StackFrame core = frameAt("core.dll", 2, "C:\\suite\\office\\core.dll");
    StackFrame plain = frameAt("plain.dll", 3, "C:\\suite\\office\\plain.dll");
    sample.frames = {a, core, other, plain};
    table.collectImages(sample);

    // Files are asked for in order of first appearance and once per module name, so the second
    // app.exe causes no read and the entry keeps the path of the first. The extra parentheses keep
    // the commas of the braced list from splitting the macro's arguments.
    QCOMPARE(asked, (QStringList{"C:\\suite\\office\\app.exe", "C:\\suite\\office\\core.dll",
                                 "C:\\suite\\office\\plain.dll"}));
    QCOMPARE(int(sample.images.size()), 3);
    const ImageInfo &app = sample.images.at("app.exe");
    QCOMPARE(QString::fromStdString(app.pdbName), QStringLiteral("app.pdb"));
    // The image size is moduleEnd - moduleBase, here 0x10003000 - 0x10000000. The core.dll frame
    // below keeps the fixture's range, 0x400000 to 0x500000, which gives 0x100000.
    QCOMPARE(app.imageSize, 0x3000u);
    QCOMPARE(QString::fromStdString(app.path), QStringLiteral("C:\\suite\\office\\app.exe"));
    QCOMPARE(QString::fromStdString(sample.images.at("core.dll").pdbSignature), QStringLiteral("UNKNOW"));
    QVERIFY(sample.images.at("core.dll").pdbName.empty());
    QCOMPARE(sample.images.at("core.dll").imageSize, 0x100000u);
    QCOMPARE(QString::fromStdString(sample.images.at("plain.dll").pdbName), QStringLiteral("plain.pdb"));

    // A module that is not loaded under the name of its path.
    std::string pdbPath;
    QCOMPARE(QString::fromStdString(readPdbSignature("C:\\nowhere\\x.ocx", 0x10000000, 0x10001000, pdbPath)),
             QStringLiteral("UNKNOW"));
    // A name without an extension, and below it one that is only an extension, must give the same
    // answer. All three calls share pdbPath, so the final check covers each of them.
    QCOMPARE(QString::fromStdString(readPdbSignature("noextension", 0x10000000, 0x10001000, pdbPath)),
             QStringLiteral("UNKNOW"));
    QCOMPARE(QString::fromStdString(readPdbSignature(".dll", 0x10000000, 0x10001000, pdbPath)),
             QStringLiteral("UNKNOW"));
    QVERIFY(pdbPath.empty());
}

// Frames name their module through views of the table's texts; the sample
// keeps the rows it was attributed with, so neither a refresh to other
// modules nor the end of the table (the stack-walk files use a table per
// capture) leaves a frame, a chain or a document reading freed text.
void AttributionTest::framesOutliveTheirTable_data()
{
    QTest::addColumn<QString>("after");
    QTest::newRow("table destroyed") << "destroy";
    QTest::newRow("table refreshed to other modules") << "refresh";
    QTest::newRow("only a copy of the sample left") << "copy";
    QTest::newRow("half-resolved sample resolved again after a refresh") << "again";
}

// Each case attributes a sample with generation 1 rows, takes away the owners of those rows other
// than the sample under test, overwrites freed memory and only then reads the texts.
void AttributionTest::framesOutliveTheirTable()
{
    QFETCH(QString, after);
    // Long texts, so that they live on the heap, and a refresh that gives
    // new texts at the same addresses with other names.
    const std::string folder = "C:\\suite\\office\\a folder deep enough that its texts are on the heap\\";
    int generation = 0;
    auto rowsOf = [&](int g) {
        const std::string tag = "generation" + std::to_string(g) + "-module-with-a-long-name";
        return std::vector<ModuleRecord>{row(0x10000000, 0x1000, "app-" + tag + ".exe", folder + "app-" + tag + ".exe"),
                                         row(0x10001000, 0x1000, "core-" + tag + ".dll", folder + "core-" + tag + ".dll")};
    };
    QScopedPointer<KModuleTable> table(new KModuleTable);
    table->setRefreshSource([&](std::vector<ModuleRecord> &rows) {
        rows = rowsOf(++generation);
        return true;
    });
    KCallStackSample sample;
    sample.rawFrames = {0x10000010, 0x10001020};
    if (after == "again")
        sample.rawFrames.push_back(0x30000000); // misses: the chain is set, the state stays Captured
    sample.state = Captured;
    bool mayRefresh = true;
    // The empty table refreshes to generation 1 here. In the "again" case the third address then
    // misses, so the result is false although two frames and the chain are already set.
    QCOMPARE(table->resolve(sample, mayRefresh), after != "again");
    const std::string app = "app-generation1-module-with-a-long-name.exe";
    const std::string core = "core-generation1-module-with-a-long-name.dll";
    QScopedPointer<KCallStackSample> copy;

    auto churn = [] {
        // Reuses freed blocks of the texts' sizes with other bytes.
        std::vector<std::string> filler;
        // Lengths run from 40 to 159, which spans the module names (43 and 44 characters) and the
        // full paths (111 and 112).
        for (int i = 0; i < 2000; ++i)
            filler.push_back(std::string(size_t(40 + i % 120), char('a' + i % 26)));
    };
    if (after == "destroy") {
        table.reset();
    } else if (after == "refresh") {
        KCallStackSample other;
        other.rawFrames = {0x30000000};
        other.state = Captured;
        bool again = true;
        QVERIFY(!table->resolve(other, again)); // refreshes to generation 2, then misses
        QCOMPARE(generation, 2);
        table.reset();
    } else if (after == "copy") {
        // Assigning a default sample drops the original's hold on the rows, so after the reset
        // only the copy can keep them alive.
        copy.reset(new KCallStackSample(sample));
        sample = KCallStackSample();
        table.reset();
    } else if (after == "again") {
        // Dropping the address that missed lets the second attempt succeed. The state is still
        // Captured, so resolve() does the work again instead of returning early.
        sample.rawFrames.pop_back();
        mayRefresh = true;
        table->setRows(rowsOf(++generation)); // the rows the chain came from are gone
        QVERIFY(table->resolve(sample, mayRefresh));
        table.reset();
    }
    // Must run after the releases above and before the first read below; otherwise a dangling view
    // could still show the old bytes and pass.
    churn();

    const KCallStackSample &kept = copy ? *copy : sample;
    const std::string appNow = after == "again" ? "app-generation2-module-with-a-long-name.exe" : app;
    const std::string coreNow = after == "again" ? "core-generation2-module-with-a-long-name.dll" : core;
    // Two frames also in the "again" case: the second attribution replaces the frames of the first
    // instead of adding to them.
    QCOMPARE(int(kept.frames.size()), 2);
    QCOMPARE(kept.frames[0].moduleName.str(), appNow);
    QCOMPARE(kept.frames[0].modulePath.str(), folder + appNow);
    QCOMPARE(kept.frames[1].moduleName.str(), coreNow);
    QCOMPARE(kept.frames[1].modulePath.str(), folder + coreNow);
    // The chain is kept from the first attribution that found it.
    QCOMPARE(kept.chainModule.str(), app);
    // In the "again" case this text is from generation 1 while the frames are from generation 2,
    // so the sample must keep the chain's text valid apart from its frames' rows.
    QCOMPARE(kept.chainId, app + "[0x0000000000000010]");
}

QTEST_GUILESS_MAIN(AttributionTest)
#include "tst_stack_attribution.moc"
