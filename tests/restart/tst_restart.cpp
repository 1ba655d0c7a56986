// The restart quota over fixed times, the relaunch command's expansion and
// round trip, and the helper run against real processes: this test program
// doubles as the process the helper waits for and the one it relaunches
// ("--linger <ms>").
#include "restart/restart.h"
#include "restart/restart_win.h"

#include <QtTest>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUuid>

#include <windows.h>

#include <thread>

#include "platform/lumo.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"
#include "monitor/properties.h"
#include "support/childprogram.h"
#include "support/journalreader.h"
#include "support/monitortestpeer.h"
#include "support/testenv.h"

namespace {
// Times in this program are milliseconds since the epoch, as the restart record stores them, so a
// minute is 60000 and a day 86400000. The quota window is the exception: it is given in minutes.
constexpr qint64 kMinute = 60 * 1000;
constexpr qint64 kDay = 24 * 60 * kMinute;
// A fixed moment in UTC keeps the quota tests independent of the clock and the time zone they run
// in. The tests that go through ProcessPerformanceMonitor use the real clock instead.
const qint64 kNow = QDateTime(QDate(2026, 12, 22), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();

// Qt reports the path with forward slashes, while the relaunch commands and the comparisons here
// use backslashes. A QCoreApplication must exist first; main creates it before running the tests.
QString selfPath() { return QDir::toNativeSeparators(QCoreApplication::applicationFilePath()); }
} // namespace

class RestartTest : public QObject
{
    Q_OBJECT
private slots:
    void recordParsing_data();
    void recordParsing();
    void recordFormatting();
    void quotaWindow_data();
    void quotaWindow();
    void quotaAcrossLaunches();
    void launchPrunesOldEntries();
    void expansion_data();
    void expansion();
    void commandRoundTrip_data();
    void commandRoundTrip();
    void helperArguments();
    void waitPid_data();
    void waitPid();
    void relaunchCommand_data();
    void relaunchCommand();
    void argumentSplitting_data();
    void argumentSplitting();
    void quoting_data();
    void quoting();
    void helperRun_data();
    void helperRun();
    void helperEndsAnOldProcessThatOutlivesTheWait_data();
    void helperEndsAnOldProcessThatOutlivesTheWait();
    void ownModuleIsTheProgram();
    void noRestartWithoutConfiguration_data();
    void noRestartWithoutConfiguration();
    void launchCountsAndStartsTheHelper();
    void launchPrunesTheStoredRecord();
    void helperThroughLauncher_data();
    void helperThroughLauncher();
    void markAloneIsNoRestartSetting();
    void helperGivesUpOnAnOldProcessThatStays();
    void helperActsOnlyOnACommittedTicket_data();
    void helperActsOnlyOnACommittedTicket();
    void cancelledHelperThroughLauncher();
    void ticketOption();
};

void RestartTest::recordParsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<quint64>>("times");
    QTest::newRow("empty") << QString() << QList<quint64>{};
    QTest::newRow("one") << "1766400000000" << QList<quint64>{1766400000000ULL};
    // Empty parts vanish, but a part that is not a number keeps its place as 0. So ";;5;;7;" gives
    // two entries while "5;abc;7" gives three.
    QTest::newRow("empty parts dropped") << ";;5;;7;" << QList<quint64>{5, 7};
    QTest::newRow("not a number counts as 0") << "5;abc;7" << QList<quint64>{5, 0, 7};
    QTest::newRow("negative counts as 0") << "-3" << QList<quint64>{0};
    QTest::newRow("order kept") << "9;2" << QList<quint64>{9, 2};
}

void RestartTest::recordParsing()
{
    QFETCH(QString, text);
    QFETCH(QList<quint64>, times);
    QCOMPARE(parseRestartRecord(text), times);
}

void RestartTest::recordFormatting()
{
    QCOMPARE(formatRestartRecord({}), QString());
    // The later time comes first here and has to stay first: formatting does not sort. Ordering is
    // done by restartQuotaState for the entries it returns.
    QCOMPARE(formatRestartRecord({1766400000000ULL, 2}), QStringLiteral("1766400000000;2"));
    const QList<quint64> times{3, 1766400000000ULL};
    QCOMPARE(parseRestartRecord(formatRestartRecord(times)), times);
}

void RestartTest::quotaWindow_data()
{
    QTest::addColumn<QList<quint64>>("times");
    QTest::addColumn<quint32>("quota");
    QTest::addColumn<quint32>("window");
    QTest::addColumn<qint64>("left");
    QTest::addColumn<int>("inWindow");
    const quint64 now = quint64(kNow);
    QTest::newRow("empty record") << QList<quint64>{} << 2u << 60u << qint64(2) << 0;
    QTest::newRow("one within the hour") << QList<quint64>{now - 10 * kMinute} << 2u << 60u << qint64(1) << 1;
    QTest::newRow("two within the hour")
        << QList<quint64>{now - 50 * kMinute, now - 10 * kMinute} << 2u << 60u << qint64(0) << 2;
    QTest::newRow("first aged out")
        << QList<quint64>{now - 61 * kMinute, now - 10 * kMinute} << 2u << 60u << qint64(1) << 1;
    // The cutoff is inclusive: with a window of 60 minutes an entry exactly 60 minutes old still
    // uses up the quota of 1, leaving 0. The row above shows that 61 minutes is out.
    QTest::newRow("exactly at the cutoff counts")
        << QList<quint64>{now - 60 * kMinute} << 1u << 60u << qint64(0) << 1;
    // Entries of 10 and 5 minutes count and the one of 90 does not, although it stands between
    // them. The count must therefore not stop at the first old entry, and the result must come
    // back sorted.
    QTest::newRow("unsorted record")
        << QList<quint64>{now - 10 * kMinute, now - 90 * kMinute, now - 5 * kMinute} << 2u << 60u << qint64(0) << 2;
    // Three launches against a quota of 1 leave 1 - 3 = -2. The quota is unsigned, so the
    // difference has to be taken in a signed type; wrapped around, it would be a huge positive
    // number and allow a restart.
    QTest::newRow("over quota goes negative")
        << QList<quint64>{now - 3 * kMinute, now - 2 * kMinute, now - kMinute} << 1u << 60u << qint64(-2) << 3;
    // A 0 from unreadable text stands for the start of 1970, far outside the window, so damaged
    // entries do not block a restart.
    QTest::newRow("zero entries from bad text are old") << QList<quint64>{0, 0} << 1u << 60u << qint64(1) << 0;
}

void RestartTest::quotaWindow()
{
    QFETCH(QList<quint64>, times);
    QFETCH(quint32, quota);
    QFETCH(quint32, window);
    QFETCH(qint64, left);
    QFETCH(int, inWindow);
    const RestartQuotaState state = restartQuotaState(times, quota, window, kNow);
    QCOMPARE(state.left, left);
    QCOMPARE(state.inWindow.size(), inWindow);
    QCOMPARE(state.allowed(), left > 0);
    // The row with the unsorted record gives this check its force; the other rows are already in
    // order or empty.
    QVERIFY(std::is_sorted(state.inWindow.cbegin(), state.inWindow.cend()));
}

// Quota 2 in 60 minutes: two launches use it up, a third becomes possible
// once the first is older than the window.
void RestartTest::quotaAcrossLaunches()
{
    QList<quint64> record;
    QVERIFY(restartQuotaState(record, 2, 60, kNow).allowed());
    // recordAfterLaunch returns the new record and leaves its argument alone, so the result has to
    // be assigned back for the next step to see the launch.
    record = recordAfterLaunch(record, kNow);
    QVERIFY(restartQuotaState(record, 2, 60, kNow + kMinute).allowed());
    record = recordAfterLaunch(record, kNow + 20 * kMinute);
    QCOMPARE(record, (QList<quint64>{quint64(kNow), quint64(kNow + 20 * kMinute)}));
    QVERIFY(!restartQuotaState(record, 2, 60, kNow + 30 * kMinute).allowed());
    // At 60 minutes the first launch sits exactly on the inclusive cutoff and still counts, so
    // both launches use up the quota. One minute later it drops out and one restart is left.
    QVERIFY(!restartQuotaState(record, 2, 60, kNow + 60 * kMinute).allowed());
    const RestartQuotaState later = restartQuotaState(record, 2, 60, kNow + 61 * kMinute);
    QVERIFY(later.allowed());
    QCOMPARE(later.inWindow, QList<quint64>{quint64(kNow + 20 * kMinute)});
}

void RestartTest::launchPrunesOldEntries()
{
    const quint64 now = quint64(kNow);
    // The two middle entries lie one millisecond apart around the limit of three days: the one at
    // 3 days and 1 ms is dropped, the one at exactly 3 days is kept. The launch itself is then
    // added at the end.
    const QList<quint64> record{now - 4 * kDay, now - 3 * kDay - 1, now - 3 * kDay, now - kDay};
    QCOMPARE(recordAfterLaunch(record, kNow), (QList<quint64>{now - 3 * kDay, now - kDay, now}));
    // A window longer than three days sees only what the pruning kept.
    const QList<quint64> pruned = recordAfterLaunch(record, kNow);
    // The window is seven days, 10080 minutes, and would cover the entry of four days ago. It
    // finds 3 because the dropped entries are gone from the record for good.
    QCOMPARE(restartQuotaState(pruned, 10, 7 * 24 * 60, kNow).inWindow.size(), 3);
    QCOMPARE(recordAfterLaunch({}, kNow), QList<quint64>{now});
}

void RestartTest::expansion_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("expanded");
    const QString app = QStringLiteral("C:\\Program Files\\suite\\zyn.exe");
    const QString cmd = QStringLiteral("zyn.exe /doc \"a b.txt\"");
    // The program path is put in with quotes around it, which its blank makes necessary:
    // parseRelaunchCommand accepts a quoted program path and nothing else. The original command
    // line, in the next row, goes in exactly as it is.
    QTest::newRow("path app and option") << "$PATH_APP$ /restarted" << "\"" + app + "\" /restarted";
    QTest::newRow("original at the start") << "$ORIGINAL_CMD$ /x" << cmd + " /x";
    QTest::newRow("every occurrence") << "$ORIGINAL_CMD$|$ORIGINAL_CMD$" << cmd + "|" + cmd;
    // Placeholders in another case are no placeholders; they stay in the command as ordinary text
    // and are not reported.
    QTest::newRow("case-sensitive") << "$path_app$ $Original_Cmd$" << "$path_app$ $Original_Cmd$";
    QTest::newRow("none") << "\"C:\\x.exe\" -a" << "\"C:\\x.exe\" -a";
}

void RestartTest::expansion()
{
    QFETCH(QString, command);
    QFETCH(QString, expanded);
    QCOMPARE(expandRestartCommand(command, QStringLiteral("C:\\Program Files\\suite\\zyn.exe"),
                                  QStringLiteral("zyn.exe /doc \"a b.txt\"")),
             expanded);
}

void RestartTest::commandRoundTrip_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("ascii") << "\"C:\\suite\\zyn.exe\" /restart";
    QTest::newRow("latin-1 range") << QString::fromUtf8("\"C:\\Übersicht\\zyn.exe\" /datei=Größe.txt");
    QTest::newRow("beyond latin-1") << QString::fromUtf8("\"C:\\文档\\zyn.exe\" /doc=報告 €");
    // U+FEFF is a character like any other here, never a byte-order mark.
    const QString feff(QChar(0xFEFF));
    QTest::newRow("leading U+FEFF") << feff + "\"C:\\zyn.exe\" /a";
    // Two marks in a row catch a decoder that swallows one of them. Decoding must give back every
    // character; leaving out a single leading mark is the business of parseRelaunchCommand, later
    // on.
    QTest::newRow("two leading U+FEFF") << feff + feff + "x";
    QTest::newRow("U+FEFF alone") << feff;
    QTest::newRow("U+FEFF inside and at the end") << "a" + feff + "b" + feff;
}

void RestartTest::commandRoundTrip()
{
    QFETCH(QString, command);
    const QString option = encodeRelaunchCommand(command);
    QCOMPARE(QString::fromLatin1(option.toLatin1()), option); // the option text is plain ASCII
    QCOMPARE(decodeRelaunchCommand(option), command);
    // Through the helper's own argument list as well.
    const QStringList args = restartHelperArguments(QStringLiteral("C:\\l.dll"), 7, command);
    // The command is the fifth helper argument, and mid() cuts off the option name to leave the
    // Base64 text that decodeRelaunchCommand expects.
    QCOMPARE(decodeRelaunchCommand(args.at(4).mid(int(strlen("-proccmd=")))), command);
}

void RestartTest::helperArguments()
{
    const QString library = QStringLiteral("C:\\Program Files\\suite\\lagscout.dll");
    const QStringList args = restartHelperArguments(library, 4242, QStringLiteral("\"C:\\a.exe\" b"));
    // The library path stays unquoted although it holds a blank, since this is a list and not yet
    // a command line. The 12 characters of the command become 16 of Base64, with no padding.
    QCOMPARE(args, (QStringList{QStringLiteral("Run"), library, QStringLiteral("-restarthelper"),
                                QStringLiteral("-waitpid=4242"),
                                QStringLiteral("-proccmd=IkM6XGEuZXhlIiBi")}));
}

void RestartTest::waitPid_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<quint32>("pid");
    // 0 stands for "no process" and is also the answer to every text that is not a valid
    // identifier, so callers have a single value to test. 99999999999 is beyond 32 bits and must
    // become 0, not some other process's number by truncation.
    QTest::newRow("absent") << QString() << 0u;
    QTest::newRow("zero") << "0" << 0u;
    QTest::newRow("decimal") << "4242" << 4242u;
    QTest::newRow("not a number") << "12ab" << 0u;
    QTest::newRow("negative") << "-5" << 0u;
    QTest::newRow("too large") << "99999999999" << 0u;
}

void RestartTest::waitPid()
{
    QFETCH(QString, option);
    QFETCH(quint32, pid);
    QCOMPARE(parseWaitPid(option), pid);
}

void RestartTest::relaunchCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("argumentText");
    QTest::newRow("two options") << "\"C:\\Program Files\\zyn.exe\" /a /b" << true << "C:\\Program Files\\zyn.exe"
                                 << "/a /b";
    QTest::newRow("blank and nothing") << "\"C:\\zyn.exe\" " << true << "C:\\zyn.exe" << QString();
    // The argument text is passed on untouched, with its double blank and its empty pair of
    // quotes. relaunchArguments splits it later, and anything tidied away here would change what
    // the new process receives.
    QTest::newRow("quoted arguments kept as written")
        << "\"C:\\zyn.exe\" \"a b\"  \"\"" << true << "C:\\zyn.exe" << "\"a b\"  \"\"";
    // The match runs to the last .exe that is followed by a quote and a blank, so with two quoted
    // programs the first one's closing quote ends up inside the program name and just "x" is left
    // as argument text.
    QTest::newRow("greedy: the last quoted .exe is the program")
        << "\"C:\\a.exe\" \"D:\\b.exe\" x" << true << "C:\\a.exe\" \"D:\\b.exe" << "x";
    // The blank after the closing quote is required even when no arguments follow: the same path
    // with a trailing blank is valid in the row "blank and nothing".
    QTest::newRow("no blank after the quote") << "\"C:\\zyn.exe\"" << false << QString() << QString();
    QTest::newRow("upper-case EXE") << "\"C:\\ZYN.EXE\" /a" << false << QString() << QString();
    QTest::newRow("not quoted") << "C:\\zyn.exe /a" << false << QString() << QString();
    QTest::newRow("not an exe") << "\"C:\\zyn.bat\" /a" << false << QString() << QString();
    QTest::newRow("text before the quote") << "x\"C:\\zyn.exe\" /a" << false << QString() << QString();
    const QString mark(QChar(0xFEFF));
    QTest::newRow("one byte-order mark before the quote")
        << mark + "\"C:\\zyn.exe\" /a" << true << "C:\\zyn.exe" << "/a";
    // One leading mark is skipped, a second is ordinary text before the quote and makes the
    // command invalid.
    QTest::newRow("two byte-order marks before the quote")
        << mark + mark + "\"C:\\zyn.exe\" /a" << false << QString() << QString();
}

void RestartTest::relaunchCommand()
{
    QFETCH(QString, command);
    QFETCH(bool, valid);
    QFETCH(QString, program);
    QFETCH(QString, argumentText);
    const RelaunchCommand parsed = parseRelaunchCommand(command);
    QCOMPARE(parsed.valid, valid);
    // For an invalid command the rows expect empty strings, so the parser must not leave a
    // half-read program or argument text behind.
    QCOMPARE(parsed.program, program);
    QCOMPARE(parsed.argumentText, argumentText);
}

// The arguments after the program, as the relaunched process will receive
// them: the system's command-line rules, not a split at blanks.
void RestartTest::argumentSplitting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("arguments");
    // Empty text has to give an empty list. Windows' own CommandLineToArgvW answers an empty
    // string with the path of the running program, which would turn into a stray argument.
    QTest::newRow("nothing") << QString() << QStringList{};
    QTest::newRow("two options") << "/a /b" << QStringList{"/a", "/b"};
    QTest::newRow("runs of blanks separate") << "/a  /b   " << QStringList{"/a", "/b"};
    QTest::newRow("tab separates") << "/a\t/b" << QStringList{"/a", "/b"};
    QTest::newRow("document path with blanks")
        << "\"C:\\Users\\Some One\\My Report.docx\"" << QStringList{"C:\\Users\\Some One\\My Report.docx"};
    QTest::newRow("embedded quote") << "\"say \\\"hi\\\" now\"" << QStringList{"say \"hi\" now"};
    QTest::newRow("empty quoted argument") << "/a \"\" /b" << QStringList{"/a", "", "/b"};
    // An empty pair of quotes is an argument of its own, even at the end; a split that drops empty
    // parts would lose it and shift or shorten the list.
    QTest::newRow("empty quoted argument last") << "/a \"\"" << QStringList{"/a", ""};
    QTest::newRow("quotes join parts") << "/name=\"a b\"c" << QStringList{"/name=a bc"};
    // Backslashes are special just before a quote. The one after "dir" is followed by a blank and
    // stays as it is; the two before the closing quote become one backslash, and the quote then
    // ends the argument.
    QTest::newRow("backslashes before no quote stay")
        << "C:\\dir\\ \"C:\\x y\\\\\"" << QStringList{"C:\\dir\\", "C:\\x y\\"};
    QTest::newRow("the issue's three")
        << "\"C:\\Users\\Some One\\My Report.docx\" \"say \\\"hi\\\" now\" \"\""
        << QStringList{"C:\\Users\\Some One\\My Report.docx", "say \"hi\" now", ""};
    QTest::newRow("non-ASCII") << QString::fromUtf8("/doc=\"報告 Größe.txt\"")
                               << QStringList{QString::fromUtf8("/doc=報告 Größe.txt")};
}

void RestartTest::argumentSplitting()
{
    QFETCH(QString, text);
    QFETCH(QStringList, arguments);
    QCOMPARE(relaunchArguments(text), arguments);
}

void RestartTest::quoting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no blank") << "-restarthelper" << "-restarthelper";
    QTest::newRow("blank") << "C:\\Program Files\\lagscout.dll" << "\"C:\\Program Files\\lagscout.dll\"";
    QTest::newRow("already quoted") << "\"a b\"" << "\"a b\"";
    // Quotes are added around text that holds a blank and is not quoted yet, and nothing inside is
    // changed. Empty text stays empty and does not become a pair of quotes.
    QTest::newRow("inner quote not escaped") << "a \"b\" c" << "\"a \"b\" c\"";
    QTest::newRow("empty") << QString() << QString();
}

void RestartTest::quoting()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(quoteIfNeeded(text), shown);
}

void RestartTest::helperRun_data()
{
    QTest::addColumn<QString>("waitPid");   // "child" for a live process, "gone" for one that ended
    QTest::addColumn<QString>("command");   // decoded relaunch command; "<raw>" prefix passes the rest as is
    // The result tells how far the helper got: 101 for no usable process identifier, 102 for a
    // process that cannot be found, 103 for a command that is empty or cannot be decoded, 104 for
    // one that cannot be parsed or started, and 0 once the new process was started.
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("relaunchArguments");
    const QString self = QLatin1Char('"') + selfPath() + QLatin1Char('"');
    QTest::newRow("no waitpid") << QString() << self + " --linger 0" << 101 << QStringList{};
    QTest::newRow("zero waitpid") << "0" << self + " --linger 0" << 101 << QStringList{};
    QTest::newRow("waitpid not a number") << "x1" << self + " --linger 0" << 101 << QStringList{};
    QTest::newRow("process does not exist") << "gone" << self + " --linger 0" << 102 << QStringList{};
    QTest::newRow("empty proccmd") << "child" << QString() << 103 << QStringList{};
    QTest::newRow("proccmd not base64") << "child" << "<raw>***" << 103 << QStringList{};
    QTest::newRow("no blank after the path") << "child" << self << 104 << QStringList{};
    QTest::newRow("not an exe") << "child" << "\"C:\\windows\\notepad.com\" x" << 104 << QStringList{};
    // This command parses, so the runtime is asked to start it and the journal holds the request
    // with "x"; the start then fails. The two rows above end in 104 as well, but before any
    // request, which is why their argument list is empty.
    QTest::newRow("program missing") << "child" << "\"C:\\no\\such\\prog.exe\" x" << 104
                                     << QStringList{"x"};
    QTest::newRow("relaunched") << "child" << self + " --linger 0" << 0 << QStringList{"--linger", "0"};
    QTest::newRow("runs of blanks") << "child" << self + " --linger  0" << 0 << QStringList{"--linger", "0"};
    // The relaunched process is this program again, and its main reads the linger time from the
    // last argument. Other arguments can thus stand between "--linger" and the final 0 without
    // keeping the process alive.
    QTest::newRow("quoted arguments") << "child" << self + " --linger \"a b\" \"\" \"q\\\"\" 0" << 0
                                      << QStringList{"--linger", "a b", "", "q\"", "0"};
    QTest::newRow("non-ASCII argument") << "child" << self + QString::fromUtf8(" --linger Größe_報告 0") << 0
                                        << QStringList{"--linger", QString::fromUtf8("Größe_報告"), "0"};
    // A setting's Base64 made from a file may begin with the UTF-8
    // byte-order mark: it is no part of the program, and alone it is no
    // command.
    const QString mark(QChar(0xFEFF));
    QTest::newRow("byte-order mark before the command") << "child" << mark + self + " --linger 0" << 0
                                                        << QStringList{"--linger", "0"};
    QTest::newRow("byte-order mark alone") << "child" << mark << 103 << QStringList{};
}

// The helper waits for a real process, then starts the decoded command
// through the runtime; the runtime stand-in journals what it was asked.
void RestartTest::helperRun()
{
    QFETCH(QString, waitPid);
    QFETCH(QString, command);
    QFETCH(int, result);
    QFETCH(QStringList, relaunchArguments);
    TestEnv env;

    if (waitPid == QLatin1String("gone")) {
        // Identifiers are multiples of 4 handed out from the bottom, so this
        // one names no process. (Under Wine, OpenProcess still succeeded on
        // the identifier of a child that had just ended and been reaped.)
        waitPid = QString::number(0xFFFFFFF0u);
    }
    ChildProgram child;
    // The child lives for 300 ms, long enough to be found by its identifier and short enough to
    // end by itself, so no termination is needed in these rows.
    if (waitPid == QLatin1String("child")) {
        QVERIFY(child.start(QCoreApplication::applicationFilePath(),
                            {QStringLiteral("--linger"), QStringLiteral("300")}, QString()));
        waitPid = QString::number(child.pid());
    }
    // Text after the prefix of five characters is handed over unencoded, so "***" reaches the
    // decoder as it stands. Any other command, the empty one included, goes through the normal
    // encoding.
    const QString option = command.startsWith(QLatin1String("<raw>")) ? command.mid(5)
                                                                       : encodeRelaunchCommand(command);

    QCOMPARE(restartHelperRun(waitPid, option), result);
    if (child.pid()) {
        // The helper returned only after the child had ended.
        QVERIFY(child.waitForFinished(1000));
    }

    const QList<QJsonObject> starts = JournalReader(env.journalDir()).records("lumo", "StartDetach");
    // An empty list in the row means that the runtime must not have been asked at all, not that it
    // was asked to start a program without arguments.
    if (relaunchArguments.isEmpty()) {
        QVERIFY(starts.isEmpty());
        return;
    }
    QCOMPARE(starts.size(), 1);
    const QJsonObject args = starts[0].value("args").toObject();
    QCOMPARE(args.value("arguments").toVariant().toStringList(), relaunchArguments);
    QCOMPARE(args.value("workingDirectory").toString(), QString());
    // The journal records a refused start too, so the presence of a record alone does not show
    // that a process was started.
    QCOMPARE(args.value("started").toBool(), result == 0);
    if (result == 0)
        QCOMPARE(QDir::toNativeSeparators(args.value("program").toString()), selfPath());
}

namespace {
// Windows' TerminateProcess only starts the ending and returns; Wine's
// completes it before it returns, which would hide a helper that goes ahead
// too early. This one ends the process a little later, from another thread.
std::thread lateTermination;

// Has the signature of TerminateProcess so the helper can call it in its place. It reports success
// at once and ends the process 500 ms later. The caller must join lateTermination afterwards:
// assigning to or destroying a std::thread that is still joinable ends the whole program.
BOOL WINAPI terminateLater(HANDLE process, UINT exitCode)
{
    HANDLE own = nullptr;
    // The helper may close its handle as soon as this function has returned, so the thread needs a
    // duplicate of its own, which it closes after use. If the duplication fails, no thread is
    // started and the failure is reported.
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return FALSE;
    lateTermination = std::thread([own, exitCode] {
        Sleep(500);
        TerminateProcess(own, exitCode);
        CloseHandle(own);
    });
    return TRUE;
}
} // namespace

// An old process that outlives the wait is ended with 0xFFFFFFFF, and the
// helper starts the new instance only once the old one is gone. The wait is
// shortened and the termination completes late; the rest is the real run.
void RestartTest::helperEndsAnOldProcessThatOutlivesTheWait_data()
{
    QTest::addColumn<bool>("late");
    QTest::newRow("system termination") << false;
    QTest::newRow("termination completing later") << true;
}

void RestartTest::helperEndsAnOldProcessThatOutlivesTheWait()
{
    QFETCH(bool, late);
    TestEnv env;
    ChildProgram old;
    QVERIFY(old.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--linger"), QStringLiteral("60000")}, QString()));
    const DWORD pid = DWORD(old.pid());
    // Opened before the helper runs, because an open handle keeps the process object and its state
    // available after the process has ended. The right to synchronize is enough for the wait
    // below.
    const HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, pid);
    QVERIFY(watch);
    const QString command = QLatin1Char('"') + selfPath() + QStringLiteral("\" --linger 0");

    // The old process would linger for 60 seconds, so the wait of 300 ms is sure to run out and
    // force the termination. In the late row the process then lives about 500 ms longer, time in
    // which a helper that does not wait again would relaunch too early.
    const int result = restartHelperRun(QString::number(pid), encodeRelaunchCommand(command), 300,
                                        late ? &terminateLater : nullptr);
    // A wait of 0 ms reads the state at the moment the helper returned. It has to come before the
    // join: the thread ends the old process, so after joining it the process would be gone in any
    // case and the check would prove nothing.
    const DWORD oldState = WaitForSingleObject(watch, 0);
    if (lateTermination.joinable())
        lateTermination.join();
    CloseHandle(watch);
    // The checks come after the join and the closing of the handle because a failed one returns
    // from the function at once, which would leave the thread joinable and the handle open.
    QCOMPARE(result, 0);
    QVERIFY2(oldState == WAIT_OBJECT_0, "the helper relaunched while the old process was still there");
    QVERIFY(old.waitForFinished(5000));
    // A process that lingers to its end exits with 0, so this code shows that it was terminated
    // and did not finish by itself.
    QCOMPARE(old.exitCode(), 0xFFFFFFFFu);
    QCOMPARE(JournalReader(env.journalDir()).records("lumo", "StartDetach").size(), 1);
}

void RestartTest::ownModuleIsTheProgram()
{
    // Linked statically into this program, the library's code lives in the
    // executable's own module.
    QCOMPARE(QDir::toNativeSeparators(ownModulePath()).toLower(), selfPath().toLower());
    QCOMPARE(ownModulePath(), ownModulePath());
}

namespace {
// The group "zyn" has to match the name the tests pass to replaceAppGroup; with another name the
// tests would look at a key the monitor does not write.
QString appKeyPath() { return pluginKeyPath() + QStringLiteral("\\zyn"); }

// Reads the registry directly and not through the monitor, so a test sees what was really stored.
// A cleared registry gives empty text and with it an empty list.
QList<quint64> storedRecord()
{
    return parseRestartRecord(TestEnv::registryValue(appKeyPath(), QStringLiteral("restartedTimes")).toString());
}
} // namespace

void RestartTest::noRestartWithoutConfiguration_data()
{
    QTest::addColumn<quint32>("quota");
    QTest::addColumn<quint32>("window");
    QTest::addColumn<QString>("command");
    QTest::newRow("nothing") << 0u << 0u << QString();
    // From this row on, one of the three settings is missing while the other two are valid, which
    // shows that each of them is required by itself.
    QTest::newRow("no quota") << 0u << 60u << "$ORIGINAL_CMD$";
    QTest::newRow("no window") << 2u << 0u << "$ORIGINAL_CMD$";
    QTest::newRow("no command") << 2u << 60u << QString();
}

void RestartTest::noRestartWithoutConfiguration()
{
    QFETCH(quint32, quota);
    QFETCH(quint32, window);
    QFETCH(QString, command);
    TestEnv env;
    TestEnv::clearRegistry();
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.restartQuota = quota;
    run.restartWindow = window;
    run.restartCommand = command;
    KMonitorTestPeer(monitor).setRun(run);
    QVERIFY(!monitor.mayRestart());
    QVERIFY(!monitor.launchRestartHelper());
    QVERIFY(JournalReader(env.journalDir()).records("lumo", "StartDetach").isEmpty());
    QVERIFY(storedRecord().isEmpty());
}

// Quota 2 in 60 minutes with a command built on "$PATH_APP$": each launch
// adds to "restartedTimes" before starting the launcher with the helper
// options, a refused start included, and the third is not allowed.
void RestartTest::launchCountsAndStartsTheHelper()
{
    TestEnv env;
    TestEnv::clearRegistry();
    env.set("STARTDETACH_FAIL", QStringLiteral("1")); // the journal shows the request; nothing starts
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.restartQuota = 2;
    run.restartWindow = 60;
    run.restartCommand = QString::fromUtf8("$PATH_APP$ /restarted /name=Größe");
    KMonitorTestPeer(monitor).setRun(run);

    QVERIFY(monitor.mayRestart());
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(!monitor.launchRestartHelper()); // the runtime refused the start
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QList<quint64> record = storedRecord();
    QCOMPARE(record.size(), 1);
    QVERIFY(qint64(record[0]) >= before && qint64(record[0]) <= after);

    const QList<QJsonObject> starts = JournalReader(env.journalDir()).records("lumo", "StartDetach");
    QCOMPARE(starts.size(), 1);
    const QJsonObject args = starts[0].value("args").toObject();
    QCOMPARE(args.value("program").toString(), lumo::dirs::launchExePath());
    QCOMPARE(args.value("workingDirectory").toString(), QString());
    const QStringList helperArgs = args.value("arguments").toVariant().toStringList();
    QCOMPARE(helperArgs.size(), 6);
    QCOMPARE(helperArgs.mid(0, 4), (QStringList{"Run", ownModulePath(), "-restarthelper",
                                                QStringLiteral("-waitpid=%1").arg(QCoreApplication::applicationPid())}));
    QVERIFY(helperArgs[4].startsWith(QLatin1String("-proccmd=")));
    QCOMPARE(decodeRelaunchCommand(helperArgs[4].mid(9)),
             QLatin1Char('"') + QCoreApplication::applicationFilePath() + QString::fromUtf8("\" /restarted /name=Größe"));
    // The helper's ticket, which a refused start leaves nowhere.
    QVERIFY(helperArgs[5].startsWith(QLatin1String("-restartticket=")));
    const QString ticket = helperArgs[5].mid(int(strlen("-restartticket=")));
    QVERIFY2(validRestartTicket(ticket), qPrintable(ticket));
    QCOMPARE(restartTicketState(ticket), RestartTicketState::Absent);
    // The launcher gives no process identifier, and none is asked for.
    QVERIFY(!args.value("pidRequested").toBool());

    QVERIFY(monitor.mayRestart());
    monitor.launchRestartHelper();
    QCOMPARE(storedRecord().size(), 2);
    QVERIFY(!monitor.mayRestart());
    TestEnv::clearRegistry();
}

void RestartTest::launchPrunesTheStoredRecord()
{
    TestEnv env;
    TestEnv::clearRegistry();
    env.set("STARTDETACH_FAIL", QStringLiteral("1"));
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch());
    const quint64 recent = now - 5 * kMinute;
    TestEnv::setRegistryValue(appKeyPath(), QStringLiteral("restartedTimes"),
                              formatRestartRecord({now - 5 * kDay, now - 4 * kDay, recent}));
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.restartQuota = 10;
    run.restartWindow = 7 * 24 * 60; // longer than the record keeps
    run.restartCommand = QStringLiteral("$ORIGINAL_CMD$");
    KMonitorTestPeer(monitor).setRun(run);
    monitor.launchRestartHelper();
    const QList<quint64> record = storedRecord();
    QCOMPARE(record.size(), 2);
    QCOMPARE(record[0], recent);
    QVERIFY(record[1] >= now);
    TestEnv::clearRegistry();
}

void RestartTest::helperThroughLauncher_data()
{
    QTest::addColumn<QString>("waitPid"); // "child": a live process; empty: no option
    QTest::addColumn<QString>("command"); // empty: no option
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("relaunchArguments"); // as the runtime was asked to pass them
    QTest::addColumn<bool>("recorded");                 // the relaunched process reports what it received
    const QString self = QLatin1Char('"') + selfPath() + QLatin1Char('"');
    const QStringList none;
    QTest::newRow("no waitpid") << QString() << self + " --linger 0" << 101 << none << false;
    QTest::newRow("zero waitpid") << "0" << self + " --linger 0" << 101 << none << false;
    QTest::newRow("no such process") << QString::number(0xFFFFFFF0u) << self + " --linger 0" << 102 << none << false;
    QTest::newRow("no proccmd") << "child" << QString() << 103 << none << false;
    QTest::newRow("command without a blank") << "child" << self << 104 << none << false;
    // A process started with "--linger" writes no report, so this row checks the request in the
    // journal and nothing beyond it.
    QTest::newRow("relaunched") << "child" << self + QString::fromUtf8(" --linger Größe 0") << 0
                                << QStringList{"--linger", QString::fromUtf8("Größe"), "0"} << false;
    QTest::newRow("document with blanks, embedded quote, empty argument")
        << "child" << self + " --record \"C:\\Users\\Some One\\My Report.docx\" \"say \\\"hi\\\" now\" \"\"" << 0
        << QStringList{"--record", "C:\\Users\\Some One\\My Report.docx", "say \"hi\" now", ""} << true;
    // The two backslashes before the closing quote stand for one, so the argument ends in a
    // backslash. When the runtime builds the new command line it has to double it again, or it
    // would escape the closing quote.
    QTest::newRow("non-ASCII document and a trailing backslash")
        << "child" << self + QString::fromUtf8(" --record \"C:\\Daten\\Größe 報告.docx\" \"D:\\a b\\\\\"") << 0
        << QStringList{"--record", QString::fromUtf8("C:\\Daten\\Größe 報告.docx"), "D:\\a b\\"} << true;
}

// The helper as the suite runs it: the launcher loads the library and hands
// its command line to EntryPoint, whose event loop ends with the result.
void RestartTest::helperThroughLauncher()
{
    QFETCH(QString, waitPid);
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    QFETCH(QStringList, relaunchArguments);
    QFETCH(bool, recorded);
    TestEnv env;
    ChildProgram child;
    if (waitPid == QLatin1String("child")) {
        QVERIFY(child.start(QCoreApplication::applicationFilePath(),
                            {QStringLiteral("--linger"), QStringLiteral("300")}, QString()));
        waitPid = QString::number(child.pid());
    }
    QStringList arguments{QStringLiteral("Run"), QDir(env.binDir()).filePath(QStringLiteral("lagscout.dll")),
                          QStringLiteral("-restarthelper")};
    // An empty column leaves the option out altogether, so the launcher path is tested with absent
    // options, whereas helperRun passes empty values.
    if (!waitPid.isEmpty())
        arguments << QStringLiteral("-waitpid=") + waitPid;
    if (!command.isEmpty())
        arguments << QStringLiteral("-proccmd=") + encodeRelaunchCommand(command);

    ChildProgram launcher;
    QVERIFY(launcher.start(QDir(env.binDir()).filePath(QStringLiteral("launcher.exe")), arguments, QString()));
    QVERIFY(launcher.waitForFinished(60000));
    // The exit code of the launcher is the helper's result, carried out of the library through the
    // event loop, with the same numbers as in helperRun.
    QCOMPARE(launcher.exitCode(), quint32(exitCode));
    if (child.pid())
        QVERIFY(child.waitForFinished(5000));

    const QList<QJsonObject> starts = JournalReader(env.journalDir()).records("lumo", "StartDetach");
    // The rows that fail here do so before the runtime is asked, so a failure means no record at
    // all.
    QCOMPARE(starts.size(), exitCode == 0 ? 1 : 0);
    if (exitCode != 0)
        return;
    const QJsonObject args = starts[0].value("args").toObject();
    QCOMPARE(args.value("arguments").toVariant().toStringList(), relaunchArguments);
    QVERIFY(args.value("started").toBool());
    if (!recorded)
        return;
    // What the relaunched process itself received, after the runtime built
    // its command line and the new process split it again.
    const QString report = QDir(env.journalDir()).filePath(QStringLiteral("relaunched.json"));
    // The relaunched process is detached and may still be starting when the launcher has ended, so
    // the report is polled for. As it is committed in one step, a file that exists is complete.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(report), 30000);
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The runtime was asked to pass "--record" as the first argument, but main strips it before
    // writing the report, so it is left out of the expected list as well.
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).toVariant().toStringList(), relaunchArguments.mid(1));
}

// "userestart" whose command is the UTF-8 byte-order mark alone: no command,
// so no restart is configured and nothing is counted or started.
void RestartTest::markAloneIsNoRestartSetting()
{
    const RestartConfig config = parseRestartText(QStringLiteral("2:60:") + QString::fromLatin1(QByteArray("\xEF\xBB\xBF").toBase64()));
    QVERIFY(config.present);
    QCOMPARE(config.quota, 2u);
    QVERIFY2(config.command.isEmpty(), qPrintable(QStringLiteral("command of %1 units").arg(config.command.size())));

    TestEnv env;
    TestEnv::clearRegistry();
    KMonitorSettings::instance().replaceAppGroup(QStringLiteral("zyn"));
    ProcessPerformanceMonitor monitor;
    KMonitorRun run;
    run.restartQuota = config.quota;
    run.restartWindow = config.window;
    run.restartCommand = config.command;
    KMonitorTestPeer(monitor).setRun(run);
    QVERIFY(!monitor.mayRestart());
    QVERIFY(!monitor.launchRestartHelper());
    QVERIFY(JournalReader(env.journalDir()).records("lumo", "StartDetach").isEmpty());
    QVERIFY(storedRecord().isEmpty());
}

namespace {
// The system accepted the end, but the process stays (as one held in the
// kernel by a driver call does).
BOOL WINAPI endThatNeverCompletes(HANDLE, UINT) { return TRUE; }
} // namespace

// The helper's wait after ending the old process is bounded; when the bound
// is reached the old one may still run, so nothing is relaunched beside it,
// and the helper says why.
void RestartTest::helperGivesUpOnAnOldProcessThatStays()
{
    TestEnv env;
    ChildProgram old;
    QVERIFY(old.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--linger"), QStringLiteral("60000")}, QString()));
    const QString command = QLatin1Char('"') + selfPath() + QStringLiteral("\" --linger 0");
    QStringList log;
    // The helper waits 300 ms for the old process, calls the replacement that ends nothing, waits
    // up to another 500 ms and then gives up. The last argument collects its messages.
    const int result = restartHelperRun(QString::number(old.pid()), encodeRelaunchCommand(command), 300,
                                        &endThatNeverCompletes, 500,
                                        [&log](const QString &message) { log << message; });
    // The state is read before the kill, which would otherwise hide whether the process had
    // stayed. The kill comes before the other checks so that a failed one does not leave a process
    // lingering for 60 seconds.
    QVERIFY(old.isRunning());
    old.kill();
    // This outcome shares the result code used for a bad command, so the logged message is what
    // tells the two apart.
    QCOMPARE(result, int(RestartHelperBadCommand));
    QVERIFY(JournalReader(env.journalDir()).records("lumo", "StartDetach").isEmpty());
    // Exactly one message is expected, and the 500 in it is the bound passed to the call above, so
    // both have to change together.
    QCOMPARE(log, QStringList{QStringLiteral(
                      "restart helper: the old process still runs 500 ms after it was ended; not relaunched")});
}

namespace {
// Changes a ticket after a delay, from a thread of its own, as the dying
// process does while its helper waits.
class LaterTicket
{
public:
    LaterTicket(const QString &ticket, int delayMs, RestartTicketState state)
    {
        if (delayMs >= 0)
            m_thread = std::thread([ticket, delayMs, state] {
                Sleep(DWORD(delayMs));
                writeRestartTicket(ticket, state);
            });
    }
    ~LaterTicket()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};
} // namespace

void RestartTest::helperActsOnlyOnACommittedTicket_data()
{
    QTest::addColumn<QString>("ticketAtStart"); // "pending", "none" (absent), or an option text used as is
    QTest::addColumn<int>("lingerMs");          // how long the old process lives by itself
    QTest::addColumn<int>("waitMs");            // the helper's wait for it
    QTest::addColumn<int>("cancelAfterMs");     // the old process removes the ticket (-1: never)
    QTest::addColumn<int>("commitAfterMs");     // the old process commits (-1: never)
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("oldEndedByHelper");
    QTest::newRow("cancelled while the helper waits") << "pending" << 60000 << 30000 << 300 << -1 << 105 << false;
    QTest::newRow("never committed, the old process ended") << "pending" << 300 << 30000 << -1 << -1 << 105 << false;
    QTest::newRow("never committed, the wait ran out") << "pending" << 60000 << 500 << -1 << -1 << 105 << false;
    QTest::newRow("no ticket in the registry") << "none" << 60000 << 500 << -1 << -1 << 105 << false;
    QTest::newRow("malformed ticket") << "..\\x" << 60000 << 500 << -1 << -1 << 105 << false;
    QTest::newRow("committed, then the old process ended") << "pending" << 1500 << 30000 << -1 << 200 << 0 << false;
    QTest::newRow("committed, the old process outlived the wait") << "pending" << 60000 << 1000 << -1 << 100 << 0
                                                                  << true;
}

// The helper ends or relaunches the old process only for a request that its
// process committed: a ticket removed while it waits, one still pending when
// the old process ends or the wait runs out, a missing or malformed one all
// end the run with 105, the old process untouched and nothing started. A
// committed request runs as the helper always has. The helper removes its
// ticket when it is done.
void RestartTest::helperActsOnlyOnACommittedTicket()
{
    QFETCH(QString, ticketAtStart);
    QFETCH(int, lingerMs);
    QFETCH(int, waitMs);
    QFETCH(int, cancelAfterMs);
    QFETCH(int, commitAfterMs);
    QFETCH(int, result);
    QFETCH(bool, oldEndedByHelper);
    TestEnv env;
    TestEnv::clearRegistry();
    ChildProgram old;
    QVERIFY(old.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--linger"), QString::number(lingerMs)},
                      QString()));
    KRestartTicketOption option;
    option.given = true;
    option.value = QUuid::createUuid().toString().mid(1, 36);
    if (ticketAtStart == QLatin1String("pending"))
        QVERIFY(writeRestartTicket(option.value, RestartTicketState::Pending));
    else if (ticketAtStart != QLatin1String("none"))
        option.value = ticketAtStart;
    const QString command = QLatin1Char('"') + selfPath() + QStringLiteral("\" --linger 0");
    int run = -1;
    {
        LaterTicket cancel(option.value, cancelAfterMs, RestartTicketState::Absent);
        LaterTicket commit(option.value, commitAfterMs, RestartTicketState::Committed);
        run = restartHelperRun(QString::number(old.pid()), encodeRelaunchCommand(command), quint32(waitMs), nullptr,
                               kRestartWaitAfterTerminateMs, {}, option);
    }
    QCOMPARE(run, result);
    const QList<QJsonObject> starts = JournalReader(env.journalDir()).records("lumo", "StartDetach");
    QCOMPARE(starts.size(), result == 0 ? 1 : 0);
    if (oldEndedByHelper) {
        QVERIFY(old.waitForFinished(5000));
        QCOMPARE(old.exitCode(), 0xFFFFFFFFu);
    } else if (lingerMs > 10000) {
        QVERIFY2(old.isRunning(), "the helper ended a process whose end was not committed");
    }
    if (validRestartTicket(option.value))
        QCOMPARE(restartTicketState(option.value), RestartTicketState::Absent);
    old.kill();
    TestEnv::clearRegistry();
}

// The helper as the suite starts it, through the launcher and EntryPoint,
// with the ticket option: its request cancelled while it waits, it ends with
// 105 long before its 30 s wait would have run out, and the old process
// still runs.
void RestartTest::cancelledHelperThroughLauncher()
{
    TestEnv env;
    TestEnv::clearRegistry();
    ChildProgram old;
    QVERIFY(old.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--linger"), QStringLiteral("60000")},
                      QString()));
    const QString ticket = QUuid::createUuid().toString().mid(1, 36);
    QVERIFY(writeRestartTicket(ticket, RestartTicketState::Pending));
    const QString command = QLatin1Char('"') + selfPath() + QStringLiteral("\" --linger 0");
    const QStringList arguments =
        restartHelperArguments(QDir(env.binDir()).filePath(QStringLiteral("lagscout.dll")), quint32(old.pid()),
                               command, ticket);
    ChildProgram launcher;
    QVERIFY(launcher.start(QDir(env.binDir()).filePath(QStringLiteral("launcher.exe")), arguments, QString()));
    {
        // Once the helper has started waiting.
        LaterTicket cancel(ticket, 2000, RestartTicketState::Absent);
    }
    QVERIFY(launcher.waitForFinished(25000));
    QCOMPARE(launcher.exitCode(), quint32(RestartHelperCancelled));
    QVERIFY2(old.isRunning(), "the cancelled helper ended the old process");
    QVERIFY(JournalReader(env.journalDir()).records("lumo", "StartDetach").isEmpty());
    old.kill();
    TestEnv::clearRegistry();
}

void RestartTest::ticketOption()
{
    const QString ticket = QStringLiteral("0123abcd-4567-89ef-ABCD-0123456789ab");
    QVERIFY(validRestartTicket(ticket));
    QCOMPARE(restartHelperArguments(QStringLiteral("C:\\l.dll"), 7, QStringLiteral("\"C:\\a.exe\" b"), ticket).last(),
             QStringLiteral("-restartticket=") + ticket);
    for (const QString &bad : {QString(), QStringLiteral("{0123abcd-4567-89ef-abcd-0123456789ab}"),
                               QStringLiteral("0123abcd-4567-89ef-abcd-0123456789a"),
                               QStringLiteral("0123abcd-4567-89ef-abcd-0123456789ag"),
                               QStringLiteral("0123abcd\\4567-89ef-abcd-0123456789ab"),
                               QStringLiteral("0123abcd-4567-89ef-abcd-0123456789\u00e4b")})
        QVERIFY2(!validRestartTicket(bad), qPrintable(bad));
    QVERIFY(!writeRestartTicket(QStringLiteral("..\\x"), RestartTicketState::Pending));
}

// As the relaunched process of the helper tests: writes the arguments it
// received (the system's splitting of its own command line) to the journal
// folder, in one step so the test never reads half of it.
int recordArguments(const QStringList &arguments)
{
    // The variable must name the folder the test reads as journalDir(). The file appears under its
    // final name when commit() succeeds; if anything fails before that, no report shows up and the
    // waiting test runs into its timeout.
    QSaveFile file(QDir(qEnvironmentVariable("LAGSCOUT_JOURNAL")).filePath(QStringLiteral("relaunched.json")));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(QJsonDocument(QJsonArray::fromStringList(arguments)).toJson());
    return file.commit() ? 0 : 1;
}

int main(int argc, char **argv)
{
    // As a child of the helper tests: live for the given time, then end.
    if (argc >= 2 && qstrcmp(argv[1], "--linger") == 0) {
        // The time is the last argument, whatever stands before it, and text that is no number
        // counts as 0. This branch runs before the application object is created and needs nothing
        // but the plain argument array.
        QThread::msleep(QByteArray(argv[argc - 1]).toULong());
        return 0;
    }
    QCoreApplication app(argc, argv);
    if (argc >= 2 && qstrcmp(argv[1], "--record") == 0)
        return recordArguments(app.arguments().mid(2));
    RestartTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_restart.moc"
