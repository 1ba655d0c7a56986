#include "restart/restart.h"

#include "base/textparts.h"

#include <QRegularExpression>

#include <algorithm>

QList<quint64> parseRestartRecord(const QString &text)
{
    QList<quint64> times;
    const QStringList parts = nonEmptyParts(text, QLatin1Char(';'));
    for (const QString &part : parts)
        times.append(part.toULongLong()); // not a number -> 0, as the record has always been read
    return times;
}

QString formatRestartRecord(const QList<quint64> &times)
{
    QStringList parts;
    for (quint64 t : times)
        parts.append(QString::number(t));
    return parts.join(QLatin1Char(';'));
}

// nowMs - span, clamped at 0: a clock before 1970 plus a huge window must not
// wrap around to a cutoff in the far future.
static quint64 cutoffBefore(qint64 nowMs, qint64 spanMs)
{
    const qint64 cutoff = nowMs - spanMs;
    return cutoff > 0 ? quint64(cutoff) : 0;
}

RestartQuotaState restartQuotaState(QList<quint64> times, quint32 quota, quint32 windowMinutes, qint64 nowMs)
{
    std::sort(times.begin(), times.end());
    const quint64 cutoff = cutoffBefore(nowMs, qint64(windowMinutes) * 60 * 1000);
    const auto first = std::lower_bound(times.cbegin(), times.cend(), cutoff);
    RestartQuotaState state;
    for (auto it = first; it != times.cend(); ++it)
        state.inWindow.append(*it);
    state.left = qint64(quota) - qint64(state.inWindow.size());
    return state;
}

QList<quint64> recordAfterLaunch(const QList<quint64> &times, qint64 nowMs)
{
    const quint64 cutoff = cutoffBefore(nowMs, kRestartRecordKeepMs);
    const auto first = std::lower_bound(times.cbegin(), times.cend(), cutoff);
    QList<quint64> kept;
    for (auto it = first; it != times.cend(); ++it)
        kept.append(*it);
    kept.append(quint64(qMax<qint64>(nowMs, 0)));
    return kept;
}

QString expandRestartCommand(const QString &command, const QString &applicationPath,
                             const QString &originalCommandLine)
{
    QString expanded = command;
    expanded.replace(QStringLiteral("$PATH_APP$"), QLatin1Char('"') + applicationPath + QLatin1Char('"'));
    expanded.replace(QStringLiteral("$ORIGINAL_CMD$"), originalCommandLine);
    return expanded;
}

QString encodeRelaunchCommand(const QString &command)
{
    return QString::fromLatin1(command.toUtf8().toBase64());
}

QString decodeRelaunchCommand(const QString &option)
{
    // Base64 is ASCII; Latin-1 is only the carrier of those characters.
    QByteArray bytes = QByteArray::fromBase64(option.toLatin1());
    // QString::fromUtf8 takes a leading EF BB BF for a byte-order mark and
    // drops it, but here it is the command's own U+FEFF: those are read
    // before the rest, so none reaches fromUtf8 at the front.
    static const char kFeffUtf8[] = "\xEF\xBB\xBF";
    QString command;
    while (bytes.startsWith(kFeffUtf8)) {
        command.append(QChar(0xFEFF));
        bytes.remove(0, 3);
    }
    return command + QString::fromUtf8(bytes);
}

QStringList restartHelperArguments(const QString &libraryPath, quint32 processId, const QString &expandedCommand,
                                   const QString &ticket)
{
    QStringList arguments{QStringLiteral("Run"), libraryPath, QStringLiteral("-restarthelper"),
                          QStringLiteral("-waitpid=") + QString::number(processId),
                          QStringLiteral("-proccmd=") + encodeRelaunchCommand(expandedCommand)};
    if (!ticket.isEmpty())
        arguments << QStringLiteral("-restartticket=") + ticket;
    return arguments;
}

quint32 parseWaitPid(const QString &option)
{
    return decimalUInt(option);
}

QString relaunchCommandBody(const QString &command)
{
    return command.startsWith(QChar(0xFEFF)) ? command.mid(1) : command;
}

RelaunchCommand parseRelaunchCommand(const QString &command)
{
    // Anchored at both ends, '.' taking line breaks too: the whole command,
    // as an exact match has always read it.
    static const QRegularExpression pattern(QStringLiteral("\\A(?:\"(.*\\.exe)\" (.*))\\z"),
                                            QRegularExpression::DotMatchesEverythingOption);
    RelaunchCommand result;
    const QRegularExpressionMatch match = pattern.match(relaunchCommandBody(command));
    if (!match.hasMatch())
        return result;
    result.valid = true;
    result.program = match.captured(1);
    result.argumentText = match.captured(2);
    return result;
}

QString quoteIfNeeded(const QString &text)
{
    const QChar quote(QLatin1Char('"'));
    if ((text.startsWith(quote) && text.endsWith(quote)) || !text.contains(QLatin1Char(' ')))
        return text;
    return quote + text + quote;
}
