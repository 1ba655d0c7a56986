// The command-line parser: the Windows splitting rules, the option syntax
// and how successive parses combine.
#include <QtTest>

#include "base/commandlineparser.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

// What the shell itself makes of a text, as the reference for the expected
// tokens written in the tables.
QStringList shellSplit(const QString &text)
{
    QStringList tokens;
    const std::wstring wide = text.toStdWString();
    int count = 0;
    LPWSTR *list = CommandLineToArgvW(wide.c_str(), &count);
    // A null list, the call's answer on failure, ends the loop at once and gives an empty result.
    for (int i = 0; list && i < count; ++i)
        tokens.append(QString::fromWCharArray(list[i]));
    // The strings lie in the same block as the pointer array, so one LocalFree releases the lot;
    // they have been copied into tokens by now.
    if (list)
        LocalFree(list);
    return tokens;
}

// "name=value" for every option, in the table's order (lower-case names).
QStringList optionList(const KCommandLineParser &parser)
{
    QStringList list;
    // Both iterators come from this one map. Taken from two separate calls of options(), begin and
    // end could belong to different maps.
    const QMap<QString, QString> options = parser.options();
    for (auto it = options.constBegin(); it != options.constEnd(); ++it)
        list.append(it.key() + QLatin1Char('=') + it.value());
    return list;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name plus _data adds, or once if
// there is no such slot. A test that needs a parser makes its own, so options kept from one parse
// to the next stay within that test.
class CommandLineParserTest : public QObject
{
    Q_OBJECT
private slots:
    void splitsLikeTheShell_data();
    void splitsLikeTheShell();
    void emptyTextYieldsNothing();
    void parsesOptions_data();
    void parsesOptions();
    void lookupIgnoresCase();
    void laterParseAddsAndOverrides();
    void programTokenKeptUntilReset();
    void resetClearsEverything();
};

void CommandLineParserTest::splitsLikeTheShell_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("tokens");

    // The shell reads the first token by a simpler rule, in which a backslash has no special
    // meaning before a quote. The escape rows therefore start with a plain prog and put the case
    // under test after it.
    QTest::newRow("blanks") << "prog.exe /a  b" << QStringList{"prog.exe", "/a", "b"};
    QTest::newRow("tab") << "prog.exe\t/a" << QStringList{"prog.exe", "/a"};
    QTest::newRow("quoted program") << "\"C:\\Program Files\\app.exe\" /x"
                                    << QStringList{"C:\\Program Files\\app.exe", "/x"};
    QTest::newRow("quoted option") << "prog \"/k=v w\" z" << QStringList{"prog", "/k=v w", "z"};
    QTest::newRow("quote inside token") << "prog /k=\"v w\"" << QStringList{"prog", "/k=v w"};
    // The text is a\"b. The single backslash goes and the quote stays as an ordinary character,
    // opening no quoted part.
    QTest::newRow("escaped quote") << "prog a\\\"b" << QStringList{"prog", "a\"b"};
    // The text is a\\"b c". Two backslashes before a quote give one, and the quote then opens a
    // quoted part that holds the blank.
    QTest::newRow("backslashes before quote") << "prog a\\\\\"b c\"" << QStringList{"prog", "a\\b c"};
    QTest::newRow("backslashes alone") << "prog c:\\dir\\\\x" << QStringList{"prog", "c:\\dir\\\\x"};
    // The text is "c:\dir\\" next. The pair becomes one backslash and the quote closes; with a
    // single backslash the quote would be literal and next would join the same token.
    QTest::newRow("path with trailing backslash") << "prog \"c:\\dir\\\\\" next"
                                                  << QStringList{"prog", "c:\\dir\\", "next"};
    QTest::newRow("empty quoted argument") << "prog \"\" x" << QStringList{"prog", "", "x"};
    QTest::newRow("group argument") << "zyn.exe \"zyn+zyncalc!-a -b\" common!-x"
                                    << QStringList{"zyn.exe", "zyn+zyncalc!-a -b", "common!-x"};
    QTest::newRow("trailing blanks") << "prog a   " << QStringList{"prog", "a"};
    QTest::newRow("unclosed quote") << "prog \"a b" << QStringList{"prog", "a b"};
}

void CommandLineParserTest::splitsLikeTheShell()
{
    QFETCH(QString, text);
    QFETCH(QStringList, tokens);
    // The table states the rules; the shell must agree with it, and so must
    // the parser's splitting.
    QCOMPARE(shellSplit(text), tokens);
    QCOMPARE(splitCommandLine(text), tokens);
}

void CommandLineParserTest::emptyTextYieldsNothing()
{
    // The shell answers an empty text with the running program's path; the
    // parser must not take that for an argument.
    QVERIFY(splitCommandLine(QString()).isEmpty());
    KCommandLineParser parser;
    QVERIFY(parser.parse(QStringLiteral("prog /a=1"), true));
    // An empty text makes parse return false and leave its state alone: tokens, program and
    // options are still those of the first call.
    QVERIFY(!parser.parse(QString(), true));
    QCOMPARE(parser.tokens(), (QStringList{"prog", "/a=1"}));
    QCOMPARE(parser.program(), QStringLiteral("prog"));
    QCOMPARE(parser.value(QStringLiteral("a")), QStringLiteral("1"));
}

void CommandLineParserTest::parsesOptions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expectProgram");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("options");

    QTest::newRow("program and flag") << "prog.exe /a" << true << "prog.exe" << QStringList{"a="};
    // The leading slash outranks expectProgram: /a is stored as an option, the program stays
    // empty, and prog.exe behind it is a plain token.
    QTest::newRow("option first: no program") << "/a prog.exe" << true << "" << QStringList{"a="};
    QTest::newRow("program not expected") << "prog.exe /a" << false << "" << QStringList{"a="};
    QTest::newRow("equals value keeps case") << "p /Name=Value" << true << "p" << QStringList{"name=Value"};
    QTest::newRow("colon value, dash") << "p -Dump:1" << true << "p" << QStringList{"dump=1"};
    QTest::newRow("flag") << "p /qmxlog" << true << "p" << QStringList{"qmxlog="};
    QTest::newRow("later wins") << "p /x=1 /x=2" << true << "p" << QStringList{"x=2"};
    QTest::newRow("value with equals") << "p /url=a=b" << true << "p" << QStringList{"url=a=b"};
    QTest::newRow("value with colons") << "p /time:10:20" << true << "p" << QStringList{"time=10:20"};
    // The colon behind the equals sign belongs to the value. The row fits both a split at the
    // first separator and one that prefers the equals sign.
    QTest::newRow("equals before colon") << "p /path=c:\\x" << true << "p" << QStringList{"path=c:\\x"};
    // The length decides here: /a=b has four characters and splits into a and b, while /a= in the
    // next row has three and is kept whole as a name.
    QTest::newRow("four characters split") << "p /a=b" << true << "p" << QStringList{"a=b"};
    // The name is "a=" itself, shown here followed by its empty value.
    QTest::newRow("three characters do not") << "p /a=" << true << "p" << QStringList{"a=="};
    QTest::newRow("empty value") << "p /abc=" << true << "p" << QStringList{"abc="};
    QTest::newRow("lone slash and dash are plain") << "p / -" << true << "p" << QStringList{};
    QTest::newRow("quoted option with blank") << "p \"/k=v w\"" << true << "p" << QStringList{"k=v w"};
    QTest::newRow("plain tokens not stored") << "p one two /t" << true << "p" << QStringList{"t="};
}

void CommandLineParserTest::parsesOptions()
{
    QFETCH(QString, text);
    QFETCH(bool, expectProgram);
    QFETCH(QString, program);
    QFETCH(QStringList, options);

    KCommandLineParser parser;
    QVERIFY(parser.parse(text, expectProgram));
    QCOMPARE(parser.program(), program);
    QCOMPARE(optionList(parser), options);
    QCOMPARE(parser.tokens(), splitCommandLine(text));
}

void CommandLineParserTest::lookupIgnoresCase()
{
    KCommandLineParser parser;
    QVERIFY(parser.parse(QStringLiteral("p /Name=Value /flag"), true));
    for (const char *name : {"name", "NAME", "Name", "nAmE"}) {
        QVERIFY2(parser.contains(QLatin1String(name)), name);
        QCOMPARE(parser.value(QLatin1String(name)), QStringLiteral("Value"));
    }
    // Given without a value and absent both read empty; contains tells them apart.
    QVERIFY(parser.contains(QStringLiteral("FLAG")));
    // QString compares a null and an empty string as equal, so this holds whichever of the two
    // value() returns.
    QCOMPARE(parser.value(QStringLiteral("flag")), QString());
    QVERIFY(!parser.contains(QStringLiteral("missing")));
    QCOMPARE(parser.value(QStringLiteral("missing")), QString());
}

void CommandLineParserTest::laterParseAddsAndOverrides()
{
    KCommandLineParser parser;
    QVERIFY(parser.parse(QStringLiteral("/x=1 /y=a"), false));
    QVERIFY(parser.parse(QStringLiteral("/x=3"), false));
    QCOMPARE(parser.value(QStringLiteral("x")), QStringLiteral("3"));
    QCOMPARE(parser.value(QStringLiteral("y")), QStringLiteral("a"));
    // Options pile up over the parses, but tokens() holds those of the last successful one alone:
    // /y=a is gone from the list while y is still found.
    QCOMPARE(parser.tokens(), QStringList{"/x=3"});
}

void CommandLineParserTest::programTokenKeptUntilReset()
{
    KCommandLineParser parser;
    QVERIFY(parser.parse(QStringLiteral("first.exe /a"), true));
    // No program is found here, because the text starts with an option, and second is a plain
    // token. The name from the first call therefore remains.
    QVERIFY(parser.parse(QStringLiteral("/b second"), true));
    QCOMPARE(parser.program(), QStringLiteral("first.exe"));
    QVERIFY(parser.parse(QStringLiteral("third.exe"), true));
    QCOMPARE(parser.program(), QStringLiteral("third.exe"));
}

void CommandLineParserTest::resetClearsEverything()
{
    KCommandLineParser parser;
    QVERIFY(parser.parse(QStringLiteral("prog /a=1"), true));
    parser.reset();
    QVERIFY(parser.tokens().isEmpty());
    QVERIFY(parser.program().isEmpty());
    QVERIFY(parser.options().isEmpty());
    QVERIFY(!parser.contains(QStringLiteral("a")));
}

QTEST_GUILESS_MAIN(CommandLineParserTest)
#include "tst_commandlineparser.moc"
