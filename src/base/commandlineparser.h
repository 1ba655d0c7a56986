// Splits a Windows command-line text into tokens with the shell's rules and
// collects its options ("/name", "-name=value", "/name:value") into a
// case-insensitive table.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

class KCommandLineParser
{
public:
    // True when text yielded at least one token. Replaces the tokens, sets
    // the program token when expectProgram and the first token is plain, and
    // adds to the options (they are not cleared).
    bool parse(const QString &text, bool expectProgram);
    void reset();

    bool contains(const QString &name) const;
    QString value(const QString &name) const; // empty when absent or given without a value
    QString program() const { return m_program; }
    QStringList tokens() const { return m_tokens; }
    QMap<QString, QString> options() const { return m_options; }

private:
    void addOption(const QString &token);

    QStringList m_tokens;
    QString m_program;
    QMap<QString, QString> m_options; // lower-case name -> value
};

// The Windows splitting rules (CommandLineToArgvW); null entries skipped.
QStringList splitCommandLine(const QString &text);
