// Not built yet: command-line parser.
#include "plugin/commandlineparser.h"

bool KCommandLineParser::parse(const QString &, bool) { return false; }
void KCommandLineParser::reset() { m_tokens.clear(); m_program.clear(); m_options.clear(); }
// Lookups put the name in lower case, here and in value(), so an entry of m_options is found only
// if its key is lower case.
bool KCommandLineParser::contains(const QString &name) const { return m_options.contains(name.toLower()); }
QString KCommandLineParser::value(const QString &name) const { return m_options.value(name.toLower()); }
void KCommandLineParser::addOption(const QString &) {}
QStringList splitCommandLine(const QString &) { return {}; }
