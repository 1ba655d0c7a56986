// The filter by install and home directory (also once per process, in a child
// of its own) and the comparison of two samples.
#include "stack/callstacksampler.h"

#include <QtTest>

#include "stack/codeview.h"
#include "stack/moduletable.h"
#include "stack/stackcapture.h"
#include "stack/stackcapture_win.h"
#include "stack/stackdocuments.h"
#include "stackfixtures.h"
#include "support/childprogram.h"
#include "support/testenv.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// Exercises two steps that follow the resolving of a stack sample: dropping frames outside two
// directories, and deciding whether two samples show the same stack. A sample passes through the
// states Captured, Resolved and Filtered, so the tests check the state left behind as well as the
// returned value. The table-driven tests call filter and comparer directly, while the last two
// tests drive them through a sampler fed with fixed module rows. The directory lookup happens once
// per process, so its test starts this same program again with a special argument, and main then
// runs that scenario instead of the tests.
class StackFilterTest : public QObject
{
    Q_OBJECT
private slots:
    void filter_data();
    void filter();
    void processWideDirectories_data();
    void processWideDirectories();
    void sameStack_data();
    void sameStack();
    void compareKeepsLastMatch();
    void compareSharesOneRefresh();
};

void StackFilterTest::filter_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<int>("rawCount"); // -1: as many as frames
    QTest::addColumn<QString>("installDir");
    QTest::addColumn<QString>("homeDir");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("kept");

    const QStringList mixed{"C:\\windows\\system32\\ntdll.dll", "C:\\Suite\\Office\\app.exe",
                            "C:\\users\\u\\Home\\plug.dll", "C:\\other\\x.dll"};
    QTest::newRow("install and home dirs kept, case ignored")
        << mixed << -1 << "c:\\suite\\office" << "C:\\USERS\\U\\HOME" << true << int(Filtered)
        << QStringList{"C:\\Suite\\Office\\app.exe", "C:\\users\\u\\Home\\plug.dll"};
    // No frame under either directory is still a success: apply returns true and the frame list is
    // simply empty. Callers therefore can't read an empty list as a failure.
    QTest::newRow("nothing of the suite") << QStringList{"C:\\other\\x.dll"} << -1 << "C:\\suite" << "C:\\home"
                                          << true << int(Filtered) << QStringList{};
    // Four frames against two raw addresses: the sample contradicts itself, so apply returns false
    // and sets the state to Empty, but leaves the four frames in place.
    QTest::newRow("frames and addresses disagree") << mixed << 2 << "C:\\suite" << "C:\\home" << false << int(Empty)
                                                   << mixed;
    // A missing directory also makes apply return false, but here the sample stays Resolved with
    // its frames untouched, unlike the mismatch above, which costs it its state.
    QTest::newRow("no home directory") << mixed << -1 << "C:\\suite" << "" << false << int(Resolved) << mixed;
}

void StackFilterTest::filter()
{
    QFETCH(QStringList, paths);
    QFETCH(int, rawCount);
    QFETCH(QString, installDir);
    QFETCH(QString, homeDir);
    QFETCH(bool, ok);
    QFETCH(int, state);
    QFETCH(QStringList, kept);

    KCallStackSample sample;
    for (const QString &p : paths)
        sample.frames.push_back(frameAt("m.dll", 1, p.toStdString()));
    // The frames are filled in by hand, so these addresses are not looked up; what counts is how
    // many there are. With -1 the four mixed paths get four addresses, with 2 they get two.
    sample.rawFrames.assign(size_t(rawCount < 0 ? paths.size() : rawCount), 0x1234);
    sample.state = Resolved;
    KCallStackFilter filter;
    // Giving the directories directly keeps the rows independent of each other and of the
    // process-wide lookup, which would hand every row the same pair.
    filter.setDirectories(installDir, homeDir);
    QCOMPARE(filter.apply(sample), ok);
    QCOMPARE(int(sample.state), state);
    QStringList got;
    for (const StackFrame &f : sample.frames)
        got << QString::fromStdString(f.modulePath);
    QCOMPARE(got, kept);
    if (ok)
        QVERIFY(filter.apply(sample)); // a filtered sample is left as it is
}

namespace {
// Frames in the sandbox root: two folders of each kind and one of neither.
const QStringList kDirectoryProbeFiles{"suiteA\\a.dll", "homeA\\h.dll", "suiteB\\b.dll", "homeB\\g.dll",
                                       "other\\x.dll"};

QString inRoot(const QString &root, const QString &name) { return root + QLatin1Char('\\') + name; }

// One directory read as the child sees it: "installroot" and the runtime's
// home directory ("-": the runtime knows none).
void setDirectorySources(const QString &root, const QString &installRoot, const QString &home)
{
    // The install directory is the parent of this value: "suiteA\office6" must come out as
    // "suiteA" under the root, which is why a.dll, lying beside office6 and not in it, is kept.
    TestEnv::setRegistryValue(QStringLiteral("Software\\tarnwell\\Viveze\\6.0\\Common"), QStringLiteral("installroot"),
                              inRoot(root, installRoot));
    qputenv("LAGSCOUT_TARNWELL_HOME",
            home == QLatin1String("-") ? QByteArray("<empty>") : inRoot(root, home).toLocal8Bit());
}

// Uses a new filter without calling setDirectories, so apply has to obtain the directories itself.
// They are read back from the filter after apply, which shows what the pass really worked with.
QJsonObject filterOnce(const QString &root)
{
    KCallStackSample sample;
    for (const QString &name : kDirectoryProbeFiles)
        sample.frames.push_back(frameAt("m.dll", 1, inRoot(root, name).toStdString()));
    sample.rawFrames.assign(sample.frames.size(), 0x1234);
    sample.state = Resolved;
    KCallStackFilter filter;
    const bool ok = filter.apply(sample);
    QStringList kept;
    for (const StackFrame &f : sample.frames)
        kept << QString::fromStdString(f.modulePath);
    return {{"ok", ok}, {"state", int(sample.state)}, {"installDir", filter.installDir},
            {"homeDir", filter.homeDir}, {"kept", QJsonArray::fromStringList(kept)}};
}

// In a child process of its own (the read is once per process): filters
// with the first sources, changes them, filters again with a new filter,
// and leaves both results in <root>/filtered.json.
int filterWithChangingDirectories(const QStringList &args)
{
    // Expects five arguments: the root, then installroot and home for the first pass, then the
    // same pair for the second. Both passes must run in this one process, or the second would do a
    // first read of its own.
    const QString root = args.value(0);
    setDirectorySources(root, args.value(1), args.value(2));
    const QJsonObject first = filterOnce(root);
    setDirectorySources(root, args.value(3), args.value(4));
    const QJsonObject second = filterOnce(root);
    QFile out(QDir(root).filePath(QStringLiteral("filtered.json")));
    // The exit code 1 reaches the parent, whose check for 0 fails before it tries to read the
    // results.
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    out.write(QJsonDocument(QJsonObject{{"first", first}, {"second", second}}).toJson(QJsonDocument::Compact));
    return 0;
}
} // namespace

// The filter's directories come from one read per process: a read that
// worked holds when the sources change, and a read that did not (no home
// directory) leaves every filter of the process without directories.
void StackFilterTest::processWideDirectories_data()
{
    QTest::addColumn<QStringList>("sources"); // installroot and home, before and after
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("installDir");
    QTest::addColumn<QString>("homeDir");
    QTest::addColumn<QStringList>("kept");
    // By the second pass the sources name suiteB and homeB, yet suiteA and homeA must still be
    // reported. A repeated read would show up as b.dll and g.dll among the kept frames.
    QTest::newRow("valid read holds for the process")
        << QStringList{"suiteA\\office6", "homeA", "suiteB\\office6", "homeB"} << true << "suiteA" << "homeA"
        << QStringList{"suiteA\\a.dll", "homeA\\h.dll"};
    // Only the home directory is missing at first, but the install directory is expected empty
    // too: the pair is accepted or dropped as a whole. Complete sources before the second pass
    // change nothing, so all five probe paths stay.
    QTest::newRow("invalid read holds for the process")
        << QStringList{"suiteA\\office6", "-", "suiteB\\office6", "homeB"} << false << QString() << QString()
        << kDirectoryProbeFiles;
}

void StackFilterTest::processWideDirectories()
{
    QFETCH(QStringList, sources);
    QFETCH(bool, ok);
    QFETCH(QString, installDir);
    QFETCH(QString, homeDir);
    QFETCH(QStringList, kept);
    TestEnv env;
    const QString root = env.path(QStringLiteral("dirs"));
    // Only folders are created. The probe DLLs exist as path text alone, which is enough because
    // the filter is judged by the paths it keeps.
    for (const char *dir : {"suiteA/office6", "suiteB/office6", "homeA", "homeB", "other"})
        QVERIFY(QDir().mkpath(QDir(root).filePath(QLatin1String(dir))));
    ChildProgram child;
    // The four sources follow the root in the order the child reads them; main cuts off the
    // program name and the switch, so the root arrives there as argument 0.
    QVERIFY(child.start(QCoreApplication::applicationFilePath(),
                        QStringList{QStringLiteral("--filter-directories"), root} + sources, QString()));
    QVERIFY(child.waitForFinished(30000));
    // The child wrote its installroot values to the registry, where they outlast it. Clearing them
    // ahead of the result checks keeps a failed comparison from leaving them to later tests.
    TestEnv::clearRegistry();
    QCOMPARE(child.exitCode(), 0u);
    QFile filtered(QDir(root).filePath(QStringLiteral("filtered.json")));
    QVERIFY(filtered.open(QIODevice::ReadOnly));
    const QJsonObject result = QJsonDocument::fromJson(filtered.readAll()).object();
    QStringList keptPaths;
    for (const QString &name : kept)
        keptPaths << inRoot(root, name);
    for (const char *pass : {"first", "second"}) {
        const QJsonObject filtered = result.value(pass).toObject();
        // A missing pass reads as an empty object, and its absent "ok" would pass for the false
        // that the invalid row expects; this check rules that out.
        QVERIFY2(!filtered.isEmpty(), pass);
        QCOMPARE(filtered.value("ok").toBool(), ok);
        QCOMPARE(filtered.value("state").toInt(), int(ok ? Filtered : Resolved));
        // An expected empty name must stay empty: joined to the root it would become the root with
        // a trailing backslash.
        QCOMPARE(filtered.value("installDir").toString(), installDir.isEmpty() ? QString() : inRoot(root, installDir));
        QCOMPARE(filtered.value("homeDir").toString(), homeDir.isEmpty() ? QString() : inRoot(root, homeDir));
        QCOMPARE(filtered.value("kept").toVariant().toStringList(), keptPaths);
    }
}

void StackFilterTest::sameStack_data()
{
    QTest::addColumn<Offsets>("previous");
    QTest::addColumn<Offsets>("current");
    QTest::addColumn<uint>("tolerance");
    QTest::addColumn<bool>("same");

    const qulonglong A = 0xA, B = 0xB, C = 0xC, D = 0xD, X = 0x1, Y = 0x2;
    QTest::newRow("equal, tolerance 0") << Offsets{A, B, C} << Offsets{A, B, C} << 0u << true;
    QTest::newRow("innermost differs, tolerance 0") << Offsets{A, B, C} << Offsets{X, A, B, C} << 0u << false;
    // The tolerance is the number of innermost frames that may be skipped on one side. Skipping X
    // in the current sample leaves A, B, C on both sides.
    QTest::newRow("current deeper by one, tolerance 1") << Offsets{A, B, C} << Offsets{X, A, B, C} << 1u << true;
    QTest::newRow("current deeper by one, tolerance 4") << Offsets{A, B, C} << Offsets{X, A, B, C} << 4u << true;
    QTest::newRow("previous deeper by two, tolerance 2") << Offsets{X, Y, A, B} << Offsets{A, B} << 2u << true;
    QTest::newRow("previous deeper by two, tolerance 1") << Offsets{X, Y, A, B} << Offsets{A, B} << 1u << false;
    QTest::newRow("shorter side ends the comparison") << Offsets{A, B, C} << Offsets{A, B} << 0u << true;
    // No shift helps: skipping one or two current frames sets A against D or C, and skipping
    // previous frames sets B or C against A.
    QTest::newRow("middle differs") << Offsets{A, B, C} << Offsets{A, D, C} << 2u << false;
    QTest::newRow("first try wins over the second")
        << Offsets{A, X, B} << Offsets{X, A, X, B} << 1u << true; // i = 1 matches; j = 1 would fail
    QTest::newRow("previous empty") << Offsets{} << Offsets{A} << 2u << false;
    QTest::newRow("current empty") << Offsets{A} << Offsets{} << 2u << false;
    // Skipping past the end of a one-frame stack leaves nothing to compare, and that must not
    // count as a match.
    QTest::newRow("tolerance beyond both lengths") << Offsets{A} << Offsets{B} << 4u << false;
}

void StackFilterTest::sameStack()
{
    QFETCH(Offsets, previous);
    QFETCH(Offsets, current);
    QFETCH(uint, tolerance);
    QFETCH(bool, same);
    const KCallStackComparer comparer;
    KCallStackSample p = filteredSample(previous);
    KCallStackSample c = filteredSample(current);
    QCOMPARE(comparer.sameStack(p, c, tolerance), same);
    // Only filtered samples are compared.
    p.state = Resolved;
    // The offsets are unchanged and only the previous sample's state differs, so the rows that
    // matched a moment ago prove that the state alone causes the refusal.
    QVERIFY(!comparer.sameStack(p, c, tolerance));
}

void StackFilterTest::compareKeepsLastMatch()
{
    KCallStackSampler sampler;
    sampler.modules.setRows(threeModules());
    // The refresh returns the same rows again, so an address outside them, such as 0x15000000
    // below, stays unresolved even after a refresh.
    sampler.modules.setRefreshSource([](std::vector<ModuleRecord> &rows) { rows = threeModules(); return true; });
    sampler.modules.setSignatureReader([](const std::string &, uint64_t, uint64_t, std::string &pdb) {
        pdb = "x.pdb";
        return std::string("SIG");
    });
    sampler.filter.setDirectories(QStringLiteral("C:\\suite"), QStringLiteral("C:\\home"));

    auto captured = [](const Addresses &raw) {
        KCallStackSample s;
        s.rawFrames.assign(raw.begin(), raw.end());
        s.state = Captured;
        return s;
    };
    // Two of the suite's frames under a system frame: the same stack.
    KCallStackSample previous = captured({0x20000010, 0x10000100, 0x10001200});
    // Only the innermost address differs from the previous sample, and it belongs to the system
    // frame that the filter removes.
    KCallStackSample current = captured({0x20000030, 0x10000100, 0x10001200});
    QVERIFY(sampler.compareAndRecord(previous, current, 2));
    QCOMPARE(int(current.state), int(Filtered));
    // The kept copy is the sample as it was before filtering: current itself is already Filtered,
    // while the copy is Resolved and still has the system frame.
    KCallStackSample match = sampler.lastMatch();
    QCOMPARE(int(match.state), int(Resolved));
    QCOMPARE(int(match.frames.size()), 3); // unfiltered
    QCOMPARE(int(match.images.size()), 3);
    QCOMPARE(QString::fromStdString(match.images.at("core.dll").pdbSignature), QStringLiteral("SIG"));

    // A resolved but different stack replaces the copy, without images.
    KCallStackSample next = captured({0x10000300});
    // The current sample of one call becomes the previous sample of the next, so compareAndRecord
    // must accept one that is already Filtered.
    QVERIFY(!sampler.compareAndRecord(current, next, 2));
    match = sampler.lastMatch();
    QCOMPARE(int(match.frames.size()), 1);
    QVERIFY(match.images.empty());

    // A current sample that cannot be resolved leaves the copy alone.
    KCallStackSample lost = captured({0x15000000});
    QVERIFY(!sampler.compareAndRecord(next, lost, 2));
    QCOMPARE(int(sampler.lastMatch().frames.size()), 1);
    QCOMPARE(int(lost.state), int(Captured));
}

void StackFilterTest::compareSharesOneRefresh()
{
    KCallStackSampler sampler;
    int refreshes = 0;
    std::vector<ModuleRecord> later = threeModules();
    // The late module is present only in the refreshed rows. Address 0x15000010 lies 0x10 above
    // its base, so it misses at first and resolves after the refresh.
    later.push_back(row(0x15000000, 0x1000, "late.dll", "C:\\suite\\office\\late.dll"));
    sampler.modules.setRows(threeModules());
    sampler.modules.setRefreshSource([&](std::vector<ModuleRecord> &rows) {
        ++refreshes;
        rows = later;
        return true;
    });
    sampler.filter.setDirectories(QStringLiteral("C:\\suite"), QStringLiteral("C:\\home"));

    // The previous sample failed to resolve earlier and is still Captured;
    // its miss triggers the one refresh, which the current sample shares.
    KCallStackSample previous;
    previous.rawFrames = {0x15000010, 0x10000100};
    previous.state = Captured;
    KCallStackSample current;
    // The third address is in neither set of rows. It still misses after the shared refresh and
    // must not cause a second one.
    current.rawFrames = {0x15000010, 0x10000100, 0x16000000};
    current.state = Captured;
    QVERIFY(!sampler.compareAndRecord(previous, current, 0));
    QCOMPARE(refreshes, 1);
    // The previous sample gained its frames but was not filtered, because the current one failed
    // to resolve and the pass ended there.
    QCOMPARE(int(previous.state), int(Resolved));
    QCOMPARE(int(current.state), int(Captured));

    // The next pass: a fresh flag, a new refresh for the new miss.
    KCallStackSample third;
    third.rawFrames = {0x15000010, 0x10000100};
    third.state = Captured;
    // The previous sample enters as Resolved and the third as Captured; both must end up filtered
    // for the equal addresses to match at tolerance 0.
    QVERIFY(sampler.compareAndRecord(previous, third, 0));
    QCOMPARE(refreshes, 1); // both resolve without one
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // This branch must come before the test run, otherwise the child would run the tests itself.
    // The application object is created first because arguments() depends on it.
    if (argc >= 2 && qstrcmp(argv[1], "--filter-directories") == 0)
        return filterWithChangingDirectories(app.arguments().mid(2));
    StackFilterTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_stack_filter.moc"
