// The decisions of a restart, as values in and results out: the restart
// record ("restartedTimes"), the quota window, the expansion of the relaunch
// command, the helper's command line and the helper's reading of it. Nothing
// here touches the registry, the clock or a process; restart_win.cpp does.
//
// Times are milliseconds since 1970-01-01 00:00 UTC. The record, the window
// and the three-day pruning all use that one zone-free scale, so a change of
// the local time zone or of daylight-saving time never moves the window.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The restart as the run's settings give it ("quota:window:command"). The
// restart steps (restart_win.h) take it as a value.
struct RestartConfig {
    bool present = false; // exactly three non-empty parts
    quint32 quota = 0;
    quint32 window = 0;   // minutes
    QString command;      // decoded from Base64, UTF-8 (decodeRelaunchCommand)
    // A restart may be asked for: a quota, a window and a command (whatever
    // present says; the thread object's values may be set without a text).
    bool configured() const { return quota != 0 && window != 0 && !command.isEmpty(); }
};

// Helper results (exit codes of the helper process).
enum RestartHelperResult : int {
    RestartHelperRelaunched = 0,
    RestartHelperNoWaitPid = 101,
    RestartHelperCannotOpenProcess = 102,
    RestartHelperNoCommand = 103,
    RestartHelperBadCommand = 104,
    // The request's ticket was removed or never committed (or is malformed):
    // the old process was neither ended nor relaunched.
    RestartHelperCancelled = 105,
};

// How long the record keeps an entry, whatever the window.
constexpr qint64 kRestartRecordKeepMs = 3LL * 24 * 60 * 60 * 1000;

// Splits at ";", drops empty parts; a part that is not an unsigned number
// counts as 0. The order of the text is kept.
QList<quint64> parseRestartRecord(const QString &text);
QString formatRestartRecord(const QList<quint64> &times);

struct RestartQuotaState {
    qint64 left = 0;            // quota minus the restarts in the window (may be negative)
    QList<quint64> inWindow;    // the restarts in the window, ascending
    bool allowed() const { return left > 0; }
};
// The restarts not earlier than nowMs - windowMinutes minutes count against
// quota. The record need not be sorted.
RestartQuotaState restartQuotaState(QList<quint64> times, quint32 quota, quint32 windowMinutes, qint64 nowMs);

// The record after a launch at nowMs: the leading entries earlier than
// nowMs - 3 days removed (the record is kept in ascending order), nowMs added.
QList<quint64> recordAfterLaunch(const QList<quint64> &times, qint64 nowMs);

// "$PATH_APP$" becomes the quoted executable path, then "$ORIGINAL_CMD$"
// the process's command line; every occurrence, case-sensitive. The path is
// replaced first, so a command line that happens to hold "$PATH_APP$" is
// left as it was.
QString expandRestartCommand(const QString &command, const QString &applicationPath,
                             const QString &originalCommandLine);

// The relaunch command travels through the helper's command line as Base64
// of its UTF-8 bytes; the decoder reads the option the same way, so non-ASCII
// paths and arguments survive, and so does a leading U+FEFF (it is a
// character of the command, not a byte-order mark). Lone surrogates become
// U+FFFD on the way. Invalid Base64 decodes to whatever
// QByteArray::fromBase64 makes of it (possibly empty).
QString encodeRelaunchCommand(const QString &command);
QString decodeRelaunchCommand(const QString &option);

// "Run", the library path, "-restarthelper", "-waitpid=<pid>",
// "-proccmd=<Base64>", and "-restartticket=<ticket>" when there is a ticket.
QStringList restartHelperArguments(const QString &libraryPath, quint32 processId, const QString &expandedCommand,
                                   const QString &ticket = QString());

// The "waitpid" option as a process identifier; 0 when absent, zero or not
// an unsigned decimal number.
quint32 parseWaitPid(const QString &option);

// The command as the helper judges it: without one leading U+FEFF. A
// setting's Base64 text made from a file often starts with the UTF-8
// byte-order mark; the command keeps it (it travels unchanged), but it is no
// part of the quoted program, and a command of the mark alone is no command.
QString relaunchCommandBody(const QString &command);

struct RelaunchCommand {
    bool valid = false;     // false: the command is not `"<path>.exe" <arguments>`
    QString program;
    QString argumentText;   // everything after the blank, as written
};
// After relaunchCommandBody(): a double quote, a path ending in lower-case
// ".exe", a double quote, one blank and the arguments. The arguments stay one text: they are split by
// the system's command-line rules (relaunchArguments(), restart_win.h).
RelaunchCommand parseRelaunchCommand(const QString &command);

// The argument as the launch log line shows it: unchanged when it is quoted
// at both ends or holds no blank, otherwise enclosed in double quotes.
QString quoteIfNeeded(const QString &text);
