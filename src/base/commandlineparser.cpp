#include "base/commandlineparser.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

// "/" or "-" followed by at least one character; a lone "/" or "-" is plain.
bool isOptionToken(const QString &token)
{
    return token.size() >= 2 && (token.at(0) == QLatin1Char('/') || token.at(0) == QLatin1Char('-'));
}

} // namespace

QStringList splitCommandLine(const QString &text)
{
    QStringList tokens;
    // CommandLineToArgvW answers an empty text with the path of the running
    // program, which is nobody's argument here.
    if (text.isEmpty())
        return tokens;
    const std::wstring wide = text.toStdWString();
    int count = 0;
    LPWSTR *list = CommandLineToArgvW(wide.c_str(), &count);
    if (!list)
        return tokens;
    for (int i = 0; i < count; ++i) {
        if (list[i])
            tokens.append(QString::fromWCharArray(list[i]));
    }
    LocalFree(list);
    return tokens;
}

bool KCommandLineParser::parse(const QString &text, bool expectProgram)
{
    if (text.isEmpty())
        return false;
    m_tokens = splitCommandLine(text);
    if (m_tokens.isEmpty())
        return false;
    if (expectProgram && !isOptionToken(m_tokens.first()))
        m_program = m_tokens.first();
    for (const QString &token : qAsConst(m_tokens)) {
        if (isOptionToken(token))
            addOption(token);
    }
    return true;
}

void KCommandLineParser::reset()
{
    m_tokens.clear();
    m_program.clear();
    m_options.clear();
}

bool KCommandLineParser::contains(const QString &name) const
{
    return m_options.contains(name.toLower());
}

QString KCommandLineParser::value(const QString &name) const
{
    return m_options.value(name.toLower());
}

// "=" is looked for before ":" so that a value may hold a drive path
// (/path=c:\x). Tokens shorter than four characters never split: "/a=" names
// the option "a=".
void KCommandLineParser::addOption(const QString &token)
{
    int separator = -1;
    if (token.size() >= 4) {
        separator = token.indexOf(QLatin1Char('='));
        if (separator < 0)
            separator = token.indexOf(QLatin1Char(':'));
    }
    QString name;
    QString value;
    if (separator > 0) {
        name = token.mid(1, separator - 1);
        value = token.mid(separator + 1);
    } else {
        name = token.mid(1);
    }
    m_options.insert(name.toLower(), value);
}
