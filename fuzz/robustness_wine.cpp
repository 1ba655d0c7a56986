// Randomised robustness runs inside a real Windows process (Wine here):
//
//   robustness_wine fuzz [runs] [seed] [target]
//                                        random inputs to every parser that
//                                        reads outside input, with checks of
//                                        what comes out; counts per target
//   robustness_wine heaplock [captures]  stack captures of a thread that
//                                        keeps every heap of the process
//                                        locked most of the time
//
// A crash prints the target, the input number and the seed (the inputs are
// a pure function of the seed, so the same command repeats it) and exits 3;
// a broken check prints what failed and exits 2.
#include "diagnostics/waitchain.h"
#include "environment/applicationtype.h"
#include "monitor/properties.h"
#include "base/commandlineparser.h"
#include "restart/restart_win.h"
#include "restart/restart.h"
#include "settings/monitorsettings.h"
#include "stack/callstacksampler.h"
#include "stack/codeview.h"
#include "stack/stackcapture.h"
#include "stack/stackdocuments.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <windows.h>
#include <wct.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

// The loop in runFuzz sets the target name, input number and seed, and reportCrash and failCheck
// read them. A target gets nothing but an Rng, so these globals are how a report deep inside a
// target knows which input was running.
const char *g_target = "";
QString g_text; // the text input under test, shown when a check fails
quint64 g_input = 0;
quint64 g_seed = 0;

// Installed by main for exceptions that nothing else handles. ExitProcess does not return, so the
// return statement is there for the signature, and the flush has to come before it.
LONG WINAPI reportCrash(EXCEPTION_POINTERS *info)
{
    std::fprintf(stdout, "CRASH in %s at input %llu (seed %llu): exception 0x%08lX at %p\n", g_target,
                 static_cast<unsigned long long>(g_input), static_cast<unsigned long long>(g_seed),
                 info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress);
    std::fflush(stdout);
    ExitProcess(3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Does not return, so the code after a failed CHECK can rely on the condition.
[[noreturn]] void failCheck(const char *what, int line)
{
    std::fprintf(stdout, "CHECK FAILED in %s at input %llu (seed %llu): %s (line %d)\n", g_target,
                 static_cast<unsigned long long>(g_input), static_cast<unsigned long long>(g_seed), what, line);
    if (!g_text.isEmpty()) {
        std::fprintf(stdout, "  text as UTF-16 units:");
        // Printed as hexadecimal units ("a" is 0061) because lone surrogates and NULs would be
        // lost in a conversion to the console's encoding.
        for (QChar c : g_text)
            std::fprintf(stdout, " %04X", c.unicode());
        std::fprintf(stdout, "\n");
    }
    std::fflush(stdout);
    std::exit(2);
}
// The do/while makes the macro a single statement, so it can be the body of an if without braces.
// Unlike assert, it does not depend on NDEBUG.
#define CHECK(cond)                      \
    do {                                 \
        if (!(cond))                     \
            failCheck(#cond, __LINE__);  \
    } while (0)

// One engine feeds all the draws of a target, so each value depends on how many draws came before
// it. Adding, removing or reordering a draw changes the later inputs that a given seed produces.
class Rng
{
public:
    explicit Rng(quint64 seed) : m_engine(seed) {}
    quint32 u32() { return quint32(m_engine()); }
    quint64 u64() { return m_engine(); }
    // Gives 0 to n - 1. For n = 0 it returns 0 without dividing by zero and without using up a
    // draw.
    quint32 below(quint32 n) { return n ? quint32(m_engine() % n) : 0; }
    bool coin() { return m_engine() & 1; }

    // Mostly characters of alphabet, now and then any UTF-16 code unit
    // (lone surrogates and NULs included).
    QString text(const char *alphabet, int maxLength)
    {
        // The length runs from 0 to maxLength inclusive, so empty texts occur too.
        const int length = int(below(quint32(maxLength) + 1));
        const int n = int(std::strlen(alphabet));
        // Decided once per text: about one text in eight is wild, and in such a text about half of
        // the characters are arbitrary code units. A character listed twice in the alphabet is
        // drawn twice as often.
        const bool wild = below(8) == 0;
        QString out;
        out.reserve(length);
        for (int i = 0; i < length; ++i)
            out.append(wild && coin() ? QChar(ushort(u32())) : QLatin1Char(alphabet[below(quint32(n))]));
        return out;
    }
    // The trip through UTF-8 replaces lone surrogates, which UTF-8 cannot carry. Checks that
    // compare a text after encoding and decoding need this form, or they would fail on the input
    // rather than on the code under test.
    QString wellFormed(const char *alphabet, int maxLength)
    {
        return QString::fromUtf8(text(alphabet, maxLength).toUtf8());
    }
    // The alphabet holds the quotation mark, the backslash and a control character to exercise
    // JSON escaping. maxLength counts UTF-16 units, so the result may have more bytes than that.
    std::string utf8(int maxLength) { return wellFormed("abcXYZ09._\\/:\"{}[], \x01\x7f", maxLength).toStdString(); }
    std::vector<unsigned char> bytes(size_t maxSize)
    {
        std::vector<unsigned char> out(below(quint32(maxSize) + 1));
        for (unsigned char &b : out)
            b = static_cast<unsigned char>(u32());
        return out;
    }

private:
    std::mt19937_64 m_engine;
};

const char kOptionChars[] = "/-=:\"\\ \tabcPRESPONSE_TIMEqmxlog";

// Parses one text with a fresh parser and compares its state with a separate splitCommandLine
// call. As parse uses that same function, this checks that the two agree, not the splitting rules
// themselves.
void commandLine(Rng &rng)
{
    const QString text = rng.text(kOptionChars, 80);
    g_text = text;
    KCommandLineParser parser;
    const bool any = parser.parse(text, rng.coin());
    const QStringList tokens = splitCommandLine(text);
    // Holds for an empty text as well: parse returns false before it splits, and splitCommandLine
    // returns no tokens.
    CHECK(any == !tokens.isEmpty());
    CHECK(parser.tokens() == tokens);
    // Option names are kept in lower case and found whatever their case.
    // Only ASCII names are held to it: Qt 5's toLower() turns a lone high
    // surrogate followed by another character into an unrelated character,
    // so lowering such a name twice does not give the same text (lookups
    // still agree, as they lower the name the same way once).
    const QMap<QString, QString> options = parser.options();
    // options() returns by value, so the loop walks the local copy; calling it once for cbegin and
    // again for cend would give iterators of two different maps.
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        bool ascii = true;
        for (QChar c : it.key())
            ascii = ascii && c.unicode() < 0x80;
        if (!ascii)
            continue;
        // For "/Ab=x" the table holds "ab" with the value "x", and looking up "AB" must find it.
        // When an option is repeated, the last value replaces the earlier ones, so the comparison
        // is with the table and not with the tokens.
        CHECK(it.key() == it.key().toLower());
        CHECK(parser.contains(it.key().toUpper()));
        CHECK(parser.value(it.key().toUpper()) == it.value());
    }
}

// Builds up to four groups such as zyn+cirro!!/PRE, some with a stray quotation mark in front,
// followed by free option text. What selectArguments picks is then looked for in the split line.
void argumentGroups(Rng &rng)
{
    static const char *const types[] = {"zyn", "zyncalc", "pictor", "zynoffice", "common", "cirro", "orbiel"};
    QString line;
    const int groups = int(rng.below(5));
    for (int g = 0; g < groups; ++g) {
        if (rng.coin())
            line += QLatin1Char('"');
        // The bound 7 is the number of entries in types, here and in the two other draws; it has
        // to change together with the list.
        line += QLatin1String(types[rng.below(7)]);
        if (rng.coin())
            line += QLatin1Char('+') + QLatin1String(types[rng.below(7)]);
        line += rng.text("!!+/PRESPONSE_TIME=: \"", 24) + QLatin1Char(' ');
    }
    line += rng.text(kOptionChars, 20);
    const QString type = rng.coin() ? QLatin1String(types[rng.below(7)]) : rng.text("zynpictor_preview", 10);
    const QString chosen = selectArguments(line, type);
    if (!chosen.isEmpty()) {
        bool found = false;
        // A weak condition that needs no second implementation: the chosen text must follow a "!"
        // in some token and run to the token's end or to another "!". For the token zyn!!/PRE, the
        // choice /PRE passes because the token ends with !/PRE.
        for (const QString &token : splitCommandLine(line))
            found = found || token.endsWith(QLatin1Char('!') + chosen) || token.contains(QLatin1Char('!') + chosen + QLatin1Char('!'));
        CHECK(found);
    }
}

void gateText(Rng &rng)
{
    const quint32 random = rng.u32();
    const QString text = rng.text("0123456789,,+- ", 14);
    const bool open = percentGateDecision(text, random);
    // Empty parts do not count: ",5,,20," still has two parts and nothing is asserted for it,
    // while "5" or "1,2,3" must leave the gate closed.
    if (text.split(QLatin1Char(','), Qt::SkipEmptyParts).size() != 2)
        CHECK(!open);
    // The divisor may be 0, and the numerator runs from -50000 to 149999, so negative numerators
    // and ones above the divisor are covered.
    const quint32 divisor = rng.below(100000);
    const int numerator = int(rng.below(200000)) - 50000;
    const bool known = percentGateDecision(QStringLiteral("%1,%2").arg(numerator).arg(divisor), random);
    // With random 12345, "50,100" opens the gate (45 < 50) and "30,100" does not. The remainder is
    // widened to qint64 because comparing a quint32 with a negative int would turn the int into a
    // huge unsigned number. A zero divisor means closed.
    CHECK(known == (divisor != 0 && qint64(random % (divisor ? divisor : 1)) < numerator));
}

void limitText(Rng &rng)
{
    // The result is ignored; free text only has to be parsed without a crash.
    parseLimitText(rng.text("0123456789:+- x", 30));
    // Both values cover the whole signed 32-bit range, so negative numbers must survive the round
    // trip too.
    const qint32 limit = qint32(rng.u32()), step = qint32(rng.u32());
    const LimitSpec parsed = parseLimitText(QStringLiteral("%1:%2").arg(limit).arg(step));
    CHECK(parsed.limit == limit && parsed.step == step);
}

void restartText(Rng &rng)
{
    const RestartConfig any = parseRestartText(rng.text("0123456789:ABCabc+/=", 40));
    if (!any.present)
        CHECK(any.command.isEmpty());
    const QString command = rng.wellFormed("\"C:\\ab .exe$PATH_APP$ORIGINAL_CMD", 60);
    const quint32 quota = rng.below(1000), window = rng.below(100000);
    // The command travels in base64, whose alphabet has no colon, so a command such as C:\a.exe
    // cannot be mistaken for more fields. An empty command is left out of the check that follows.
    const RestartConfig config = parseRestartText(
        QStringLiteral("%1:%2:%3").arg(quota).arg(window).arg(QString::fromLatin1(command.toUtf8().toBase64())));
    CHECK(command.isEmpty() || (config.present && config.quota == quota && config.window == window
                                && config.command == command));
    CHECK(decodeRelaunchCommand(encodeRelaunchCommand(command)) == command);
    // Any 32-bit value, 0 included, must come back unchanged from its decimal text.
    const quint32 pid = rng.u32();
    CHECK(parseWaitPid(QString::number(pid)) == pid);
    parseWaitPid(rng.text("0123456789-+ x", 12));
    // The helper's ticket option names a registry value: only the one form.
    const QString ticket = rng.text("0123456789abcdefABCDEF-{}\\/.x", 40);
    if (validRestartTicket(ticket))
        CHECK(ticket.size() == 36 && !ticket.contains(QLatin1Char('\\')) && !ticket.contains(QLatin1Char('/')));
    // The opposite direction: a real identifier must be accepted. toString() puts braces around
    // it, 38 characters in all, and mid(1, 36) takes them off.
    CHECK(validRestartTicket(QUuid::createUuid().toString().mid(1, 36)));
    const RelaunchCommand parsed = parseRelaunchCommand(rng.text("\"C:\\a .exe/x", 40));
    if (parsed.valid) {
        // The argument text of an accepted command goes on through relaunchArguments, where the
        // absence of a crash is the whole test.
        CHECK(parsed.program.endsWith(QLatin1String(".exe")));
        relaunchArguments(parsed.argumentText);
    }
}

// Feeds random bytes to codeViewSignature as if they were a loaded image at a random address.
void codeView(Rng &rng)
{
    const std::vector<unsigned char> bytes = rng.bytes(1024);
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() + 1]);
    if (!bytes.empty())
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    // Now and then a header that leads the parse deeper.
    if (bytes.size() >= 0x40 && rng.coin()) {
        // A DOS header keeps the offset of the PE header in the four bytes at 0x3C. The size test
        // of 0x40 leaves just enough room for them, and the offset written always points inside
        // the input.
        const quint32 nt = rng.below(quint32(bytes.size()));
        std::memcpy(exact.get() + 0x3C, &nt, 4);
    }
    const uint64_t begin = rng.coin() ? rng.u32() : rng.u64();
    // Skips a range whose end would wrap past 64 bits, as its end would lie below its begin.
    if (begin > UINT64_MAX - bytes.size())
        return;
    ImageRangeView view{exact.get(), begin, begin + bytes.size()};
    // A marker that shows whether the function wrote to its output. With the result UNKNOW it must
    // still be there; otherwise the path cannot be longer than the bytes it was read from.
    std::string pdbPath = "untouched";
    // Half of the calls ask for the start of the image, the rest for an address up to 63 bytes
    // further. With a very short input that address lies past the end.
    const std::string sig = codeViewSignature(view, rng.coin() ? begin : begin + rng.below(64), pdbPath);
    CHECK(sig == "UNKNOW" ? pdbPath == "untouched" : pdbPath.size() <= bytes.size());
}

void frameWalk(Rng &rng)
{
    const std::vector<unsigned char> bytes = rng.bytes(512);
    const uint32_t origin = rng.u32();
    // Wholly random addresses would hardly ever hit the copied bytes. The nearby case puts the
    // frame pointer up to 599 bytes past the origin of at most 512 bytes, so walks start inside
    // the copy as well as just behind it.
    const bool nearby = rng.coin();
    const uint32_t fp = nearby ? origin + rng.below(600) : rng.u32();
    const uint32_t base = nearby ? origin + rng.below(1200) : rng.u32();
    // Up to 15 bytes below the origin, so the lower bound need not coincide with the start of the
    // copy.
    const uint32_t limit = nearby ? origin - rng.below(16) : rng.u32();
    const int maxFrames = int(rng.below(60));
    StackCopyReader reader(origin, bytes.data(), bytes.size());
    KCallStackSample sample;
    walkFramePointers(KStoppedThread::at(fp, reader), base, limit, maxFrames, sample);
    const std::vector<uint64_t> &frames = sample.rawFrames;
    // maxFrames can be 0, and then no frame may be recorded.
    CHECK(int(frames.size()) <= maxFrames);
    for (uint64_t ret : frames)
        CHECK(ret != 0);
}

// Gives an empty text when the member is missing or is not a string, so a comparison with an empty
// text does not prove that the member exists.
QString member(const QJsonObject &object, const char *name) { return object.value(QLatin1String(name)).toString(); }

// Fills a sample with text full of characters that need escaping, has the two documents built, and
// reads them back with Qt's JSON parser.
void stackDocuments(Rng &rng)
{
    KCallStackSample sample;
    // The count is drawn in the initialiser so that it stays fixed; in the condition it would be
    // drawn again on every pass.
    for (quint32 i = 0, n = rng.below(6); i < n; ++i) {
        StackFrame frame;
        frame.moduleName = rng.utf8(20);
        frame.offset = rng.u32();
        sample.frames.push_back(frame);
    }
    for (quint32 i = 0, n = rng.below(4); i < n; ++i) {
        ImageInfo info;
        info.name = rng.utf8(12);
        info.pdbName = rng.utf8(16);
        info.path = rng.utf8(30);
        info.pdbSignature = rng.utf8(33);
        info.imageSize = rng.u32();
        // Images are keyed by name, so a repeated name replaces the earlier entry. The size check
        // below therefore uses the map's size and not the number drawn.
        sample.images[info.name] = info;
    }
    sample.chainId = rng.utf8(30);
    sample.chainModule = rng.utf8(12);
    sample.errorInfo = rng.utf8(30);
    QByteArray out;
    buildStackWalkInfo(sample, out);
    QJsonParseError error;
    const QJsonObject walk = QJsonDocument::fromJson(out, &error).object();
    CHECK(error.error == QJsonParseError::NoError);
    CHECK(member(walk, "chainid") == QString::fromStdString(sample.chainId));
    CHECK(member(walk, "errInfo") == QString::fromStdString(sample.errorInfo));
    CHECK(walk.value(QLatin1String("allFrame")).toArray().size() == int(sample.frames.size()));
    CHECK(walk.value(QLatin1String("allImage")).toObject().size() == int(sample.images.size()));

    const QString traceId = rng.wellFormed("0123456789abcdef-\"\\", 40);
    QMap<QString, QString> extra;
    for (quint32 i = 0, n = rng.below(4); i < n; ++i)
        extra.insert(rng.wellFormed("abc_\"\\{}", 10), rng.wellFormed("xyz \"\\\x01", 20));
    buildCrashInfo(QStringLiteral("pictor"), traceId, rng.wellFormed("0123456789.", 12), rng.wellFormed("ab", 6),
                   QStringLiteral("C:"), QStringLiteral("C:"), int(rng.u32()), out, extra);
    const QJsonObject crash = QJsonDocument::fromJson(out, &error).object();
    CHECK(error.error == QJsonParseError::NoError);
    // An extra field with the same name takes precedence over the traceId argument.
    CHECK(member(crash, "traceid") == (extra.contains(QStringLiteral("traceid")) ? extra.value("traceid") : traceId));
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        CHECK(it.key().isEmpty() || crash.value(it.key()).toString() == it.value());
}

void waitChain(Rng &rng)
{
    WAITCHAIN_NODE_INFO records[waitChainMaxNodes];
    // The records start as raw noise, so their text fields need not be terminated. The resize pads
    // with zeros, so the copy that follows has enough bytes to fill the whole array.
    std::vector<unsigned char> noise = rng.bytes(sizeof(records));
    noise.resize(sizeof(records));
    std::memcpy(records, noise.data(), sizeof(records));
    int threads = 0;
    const quint32 count = rng.below(40);
    for (quint32 i = 0; i < waitChainMaxNodes; ++i) {
        // Draws 0 to 10; the named types start at 1, so 0 stands for a type the enumeration does
        // not know.
        records[i].ObjectType = WCT_OBJECT_TYPE(rng.below(11));
        // count is drawn without regard to the array size, so a record is expected only when it
        // lies within both. That tally is what appendThreadNodes must reproduce.
        if (i < count && records[i].ObjectType == WctThreadType)
            ++threads;
    }
    const QString name = rng.wellFormed("ab.exe\"\\", 12);
    WaitChainNodes nodes;
    // The lookup ignores the id it is given and returns one fixed name, which lets the loop below
    // check procName in each node.
    appendThreadNodes(nodes, records, count, [&name](quint32) { return name; });
    CHECK(nodes.size() == threads);

    QMap<QString, QString> fields;
    for (quint32 i = 0, n = rng.below(4); i < n; ++i)
        fields.insert(rng.wellFormed("abc\"\\", 8), rng.wellFormed("xy \"\\\x01", 16));
    const bool dead = rng.coin();
    const QByteArray json = waitChainJson(fields, nodes, dead);
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(json, &error).object();
    CHECK(error.error == QJsonParseError::NoError);
    const QJsonArray chain = root.value(QLatin1String("waitchain")).toArray();
    // The array ends with one more element after the thread nodes, and that one carries isDeadLock
    // as the text "true" or "false", not as a JSON boolean.
    CHECK(chain.size() == nodes.size() + 1);
    CHECK(member(chain.last().toObject(), "isDeadLock") == QLatin1String(dead ? "true" : "false"));
    for (int i = 0; i < nodes.size(); ++i)
        CHECK(member(chain.at(i).toObject(), "procName") == name);
    // A field named waitchain is passed over because the array has that name. The second
    // comparison uses the QString key directly, since qPrintable followed by QLatin1String can
    // alter a key that is not ASCII.
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        CHECK(it.key().isEmpty() || it.key() == QLatin1String("waitchain") || member(root, qPrintable(it.key())) == it.value()
              || root.value(it.key()).toString() == it.value());
}

// Both paths are set by runFuzz before the first target starts.
QString g_jsonPath;
QString g_unwritablePath;

void waitChainFile(Rng &rng)
{
    WaitChainNodes nodes;
    for (quint32 i = 0, n = rng.below(4); i < n; ++i)
        nodes.append({{"procName", rng.wellFormed("ab.exe", 8)}, {"pid", QString::number(rng.u32())},
                      {"tid", QString::number(rng.u32())}});
    QMap<QString, QString> fields{{rng.wellFormed("abc", 6), rng.wellFormed("xy\"\\", 10)}};
    const bool dead = rng.coin();
    if (rng.below(8) == 0) {
        // A path that cannot be opened writes nothing and must not fault.
        writeWaitChainJson(fields, nodes, dead, g_unwritablePath);
        CHECK(!QFile::exists(g_unwritablePath));
        return;
    }
    // The same file is written again and again, so a short document after a long one also shows
    // that no old bytes are left at the end.
    writeWaitChainJson(fields, nodes, dead, g_jsonPath);
    QFile file(g_jsonPath);
    CHECK(file.open(QIODevice::ReadOnly));
    CHECK(file.readAll() == waitChainJson(fields, nodes, dead));
}

// The name is the label in the table, the text that the target argument must match exactly, and
// part of the target's random seed.
struct Target {
    const char *name;
    void (*run)(Rng &);
    quint64 runs;
};

int runFuzz(quint64 runs, quint64 seed, const QString &only)
{
    // A single named target runs exactly the runs asked for.
    const quint64 runsOverride = only.isEmpty() ? 0 : runs;
    g_seed = seed;
    // The process id in the name keeps two runs at the same time out of each other's files.
    const QString dir = QDir::toNativeSeparators(QDir::tempPath() + QStringLiteral("/lagscout-robust-%1").arg(GetCurrentProcessId()));
    QDir().mkpath(dir);
    g_jsonPath = dir + QStringLiteral("\\waitchain.json");
    // The folder missing-folder is not created, which is what makes opening this path fail.
    g_unwritablePath = dir + QStringLiteral("\\missing-folder\\waitchain.json");

    Target targets[] = {
        {"KCommandLineParser::parse", commandLine, runs},
        {"selectArguments", argumentGroups, runs},
        {"percentGateDecision", gateText, runs},
        {"parseLimitText", limitText, runs},
        {"parseRestartText+restart helper", restartText, runs},
        {"codeViewSignature", codeView, runs},
        {"walkFramePointers", frameWalk, runs},
        {"buildStackWalkInfo+buildCrashInfo", stackDocuments, runs},
        {"appendThreadNodes+waitChainJson", waitChain, runs},
        // Every input a file write and read: a tenth of the runs keeps the
        // target in step with the others' time.
        {"writeWaitChainJson", waitChainFile, runs / 10 ? runs / 10 : 1},
    };
    std::printf("%-36s %10s %8s %9s\n", "target", "inputs", "crashes", "seconds");
    for (Target &t : targets) {
        if (!only.isEmpty() && only != QLatin1String(t.name))
            continue;
        if (runsOverride)
            t.runs = runsOverride;
        g_target = t.name;
        // Mixing in the name gives each target a stream of its own that does not depend on the
        // targets before it. A target run alone thus repeats the inputs of the full run, while
        // renaming it changes them.
        Rng rng(seed ^ qHash(QByteArray(t.name)));
        QElapsedTimer timer;
        timer.start();
        // The global is itself the loop counter, so a report shows the number of the current
        // input.
        for (g_input = 0; g_input < t.runs; ++g_input)
            t.run(rng);
        // The crash column is a constant 0 because a crash ends the process in reportCrash before
        // this line is reached.
        std::printf("%-36s %10llu %8d %9.1f\n", t.name, static_cast<unsigned long long>(t.runs), 0,
                    timer.elapsed() / 1000.0);
        std::fflush(stdout);
    }
    QDir(dir).removeRecursively();
    return 0;
}

// The thread that plays a user-interface thread stuck inside the heap: it
// holds the lock of every heap of the process for holdMs at a time.
struct HeapHolder {
    // Looked at between two holds, so the thread finishes the current hold before it ends.
    std::atomic<bool> stop{false};
    std::atomic<quint32> holds{0};     // odd while the locks are held
    int holdMs = 50;
};

DWORD WINAPI holdHeaps(void *param)
{
    HeapHolder *holder = static_cast<HeapHolder *>(param);
    HANDLE heaps[64];
    // GetProcessHeaps returns how many heaps there are, which may be more than the array holds, so
    // the count is capped. Heaps created after this point are not locked.
    const DWORD count = qMin<DWORD>(GetProcessHeaps(64, heaps), 64);
    while (!holder->stop.load()) {
        for (DWORD i = 0; i < count; ++i)
            HeapLock(heaps[i]);
        // Counted after the last lock is taken, and again before the first is released, so an odd
        // value guarantees that the whole set is held.
        holder->holds.fetch_add(1);
        Sleep(DWORD(holder->holdMs));
        holder->holds.fetch_add(1);
        for (DWORD i = count; i > 0; --i)
            HeapUnlock(heaps[i - 1]);
        // A pause with the heaps free, so that other threads waiting to allocate get their turn.
        Sleep(1);
    }
    return 0;
}

// Captures the holder thread's stack over and over, counts how many captures fell wholly inside
// one hold, and returns 0 when none failed and the holder ended in time.
int runHeapLock(quint64 captures)
{
    HeapHolder holder;
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, holdHeaps, &holder, 0, &threadId);
    if (!thread) {
        std::printf("cannot start the heap-holding thread\n");
        return 1;
    }
    // A thread that has not begun to run has no stack to capture yet.
    for (int i = 0; i < 1000 && holder.holds.load() == 0; ++i)
        Sleep(1);
    KCallStackSampler sampler;
    KCallStackSample sample;
    quint64 done = 0, failures = 0, insideHold = 0, framesSeen = 0;
    QElapsedTimer timer;
    timer.start();
    // One sample reused with its storage kept: with nothing left to
    // allocate, a capture can run from start to end while the heap is
    // locked, which is the case this run is about. (The monitor starts from
    // a fresh sample; its reservation before suspending then waits for the
    // heap like any allocation, with the thread still running.)
    sample.rawFrames.reserve(64);
    sample.errorInfo.reserve(64);
    QMap<QString, int> failureKinds;
    while (done < captures) {
        // Clearing keeps the reserved storage, so the sample has to be emptied this way and not
        // replaced by a new one.
        sample.rawFrames.clear();
        sample.errorInfo.clear();
        sample.state = Empty;
        // Read on both sides of the capture: 7 and 7 means it ran inside one hold, 7 and 8 that
        // the locks were being released meanwhile, and 8 and 8 that it ran between two holds.
        const quint32 before = holder.holds.load();
        const bool ok = sampler.captureThreadStack(threadId, sample);
        const quint32 after = holder.holds.load();
        ++done;
        failures += ok ? 0 : 1;
        // Failures are grouped by their error text, with "walk" standing in when the sample has
        // none.
        if (!ok)
            failureKinds[QString::fromStdString(sample.errorInfo.empty() ? "walk" : sample.errorInfo)] += 1;
        framesSeen += ok ? sample.rawFrames.size() : 0;
        // The whole capture ran inside one hold of the locks.
        if ((before & 1) && after == before)
            ++insideHold;
    }
    holder.stop = true;
    // Waits up to ten seconds. A holder that has not ended by then shows as holder-ended 0 and
    // makes the run fail, even if the captures all succeeded.
    const bool ended = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    std::printf("heaplock captures %llu failures %llu inside-a-held-lock %llu mean-frames %.1f holder-ended %d seconds %.1f\n",
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(failures),
                static_cast<unsigned long long>(insideHold), done ? double(framesSeen) / double(done) : 0.0,
                ended ? 1 : 0, timer.elapsed() / 1000.0);
    for (auto it = failureKinds.cbegin(); it != failureKinds.cend(); ++it)
        std::printf("  failure %s: %d\n", qPrintable(it.key()), it.value());
    return failures == 0 && ended ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Installed before anything else so that a crash while Qt starts up is reported too.
    SetUnhandledExceptionFilter(reportCrash);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // value() returns an empty text for a missing argument, so a call without a mode falls through
    // to the usage line.
    const QString mode = args.value(1);
    if (mode == QLatin1String("fuzz"))
        return runFuzz(args.value(2, QStringLiteral("1000000")).toULongLong(),
                       args.value(3, QStringLiteral("20261222")).toULongLong(), args.value(4));
    if (mode == QLatin1String("heaplock"))
        return runHeapLock(args.value(2, QStringLiteral("2000")).toULongLong());
    std::printf("usage: robustness_wine fuzz [runs] [seed] [target] | heaplock [captures]\n");
    return 2;
}
