/*
 * Restarts an application with the help of a second process. In the running process,
 * restartAllowed weighs the recorded restart times against the quota; requestRestart adds a new
 * time and starts a detached helper with this process's id and the command to run. The helper's
 * side is restartHelperRun, which waits for that process, ends it if it stays too long, and then
 * relaunches the command. KRestartRequest keeps what withdrawRestart needs to undo a request: the
 * helper's id and the earlier record.
 */
#include "restart/restarthelper.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutex>
#include <QSettings>

#include <windows.h>

#include "platform/lumo.h"
#include "base/commandlineparser.h"
#include "platform/scopedhandle.h"
#include "settings/monitorsettings.h"

namespace {

const char kRecordKey[] = "restartedTimes";

void tell(const KRestartLogFn &log, const QString &message)
{
    if (log)
        log(message);
}

QList<quint64> readRestartRecord()
{
    return parseRestartRecord(
        KMonitorSettings::instance().lookup(QLatin1String(kRecordKey), QString()).toString());
}

// Without a settings group nothing is stored, and the caller is not told.
void writeRestartRecord(const QList<quint64> &times)
{
    if (QSettings *group = KMonitorSettings::instance().appGroup())
        group->setValue(QLatin1String(kRecordKey), formatRestartRecord(times));
}

// Times are milliseconds since the epoch, shown in local time: where that equals UTC, 0 and 1000
// give 1970-01-01T00:00:00;1970-01-01T00:00:01.
QString localTimesText(const QList<quint64> &times)
{
    QStringList texts;
    for (quint64 t : times)
        texts.append(QDateTime::fromMSecsSinceEpoch(qint64(t)).toString(Qt::ISODate));
    return texts.join(QLatin1Char(';'));
}

// Ends the old process if it outlives the wait. TerminateProcess only starts
// the ending, so the helper waits for the process to be gone: the relaunched
// instance must never run beside the old one (files, locks, single-instance
// checks). False when the old process may still run: its end was refused,
// it was not gone within endWaitMs, or a wait failed; why goes to log.
bool waitForProcessEnd(HANDLE process, DWORD waitMs, KTerminateProcessFn terminate, DWORD endWaitMs,
                       const KRestartLogFn &log)
{
    const DWORD first = WaitForSingleObject(process, waitMs);
    if (first == WAIT_OBJECT_0)
        return true;
    // Only a time-out leads on to the forced end; after a failed wait the process is left alone.
    if (first != WAIT_TIMEOUT) {
        tell(log, QStringLiteral("restart helper: waiting for the old process failed (error %1); not relaunched")
                 .arg(GetLastError()));
        return false;
    }
    if (!terminate(process, 0xFFFFFFFF)) {
        tell(log, QStringLiteral("restart helper: the old process could not be ended (error %1); not relaunched")
                 .arg(GetLastError()));
        return false;
    }
    const DWORD after = WaitForSingleObject(process, endWaitMs);
    if (after == WAIT_OBJECT_0)
        return true;
    tell(log, after == WAIT_TIMEOUT
             ? QStringLiteral("restart helper: the old process still runs %1 ms after it was ended; not relaunched")
                   .arg(endWaitMs)
             : QStringLiteral("restart helper: waiting for the ended process failed (error %1); not relaunched")
                   .arg(GetLastError()));
    return false;
}

// A program that does not start gives the same answer as a command that does not parse.
int relaunch(const QString &command)
{
    const RelaunchCommand parsed = parseRelaunchCommand(command);
    if (!parsed.valid)
        return RestartHelperBadCommand;
    const bool started = lumo::vigil::KProcess::StartDetach(parsed.program, relaunchArguments(parsed.argumentText),
                                                            QString(), nullptr);
    return started ? RestartHelperRelaunched : RestartHelperBadCommand;
}

} // namespace

QStringList relaunchArguments(const QString &argumentText)
{
    // The system's first token follows the program-name rules (no escapes),
    // so a stand-in program goes first and is dropped.
    QStringList arguments = splitCommandLine(QStringLiteral("x ") + argumentText);
    // removeFirst needs a non-empty list, and a split may yield nothing.
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return arguments;
}

// The order of the steps decides the answer: the old process is waited for, and ended if need be,
// before the command is decoded. An empty command is therefore reported only after that, and it
// takes precedence over a process that did not end.
int restartHelperRun(const QString &waitPidOption, const QString &procCmdOption, quint32 waitMs,
                     KTerminateProcessFn terminate, quint32 endWaitMs, const KRestartLogFn &log)
{
    const quint32 pid = parseWaitPid(waitPidOption);
    if (pid == 0)
        return RestartHelperNoWaitPid;
    // SYNCHRONIZE is needed for the waits and PROCESS_TERMINATE for the forced end. While this
    // handle is open, Windows does not give the id to another process.
    KKernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    if (!process)
        return RestartHelperCannotOpenProcess;
    const bool ended = waitForProcessEnd(process.get(), waitMs, terminate ? terminate : &TerminateProcess,
                                         endWaitMs, log);
    const QString command = decodeRelaunchCommand(procCmdOption);
    if (relaunchCommandBody(command).isEmpty())
        return RestartHelperNoCommand;
    if (!ended)
        return RestartHelperBadCommand;
    return relaunch(command);
}

// Only reads the record; the new time is added by requestRestart. An empty record allows the
// restart without looking at the quota.
bool restartAllowed(const RestartConfig &config, const KRestartLogFn &log)
{
    if (!config.configured()) {
        tell(log, QStringLiteral("no restart cfg"));
        return false;
    }
    const QList<quint64> times = readRestartRecord();
    if (times.isEmpty()) {
        tell(log, QStringLiteral("never restarted"));
        return true;
    }
    const RestartQuotaState state =
        restartQuotaState(times, config.quota, config.window, QDateTime::currentMSecsSinceEpoch());
    tell(log, QStringLiteral("restartQuotaLeft: %1, previously used: %2")
                  .arg(state.left)
                  .arg(localTimesText(state.inWindow)));
    return state.allowed();
}

// Does not check the quota, so restartAllowed has to be asked first. A stop is looked for before
// anything is done, after the record is written and after the launch; the later two undo what was
// done so far. When the launch itself fails, the answer is false but the new time stays in the
// record.
bool requestRestart(const RestartConfig &config, KRestartRequest &request,
                    const std::function<bool()> &stopRequested, const KRestartLogFn &log)
{
    // An empty stopRequested counts as no stop.
    const auto stopped = [&stopRequested] { return stopRequested && stopRequested(); };
    if (!config.configured() || stopped())
        return false;
    // Counted before the launch: a launch that fails still uses up quota, so a
    // broken launcher cannot turn into an endless stream of attempts.
    if (QSettings *group = KMonitorSettings::instance().appGroup())
        request.previousRecord = group->value(QLatin1String(kRecordKey));
    // The earlier value has to be saved before this write, or withdrawRestart would put back the
    // new one.
    writeRestartRecord(recordAfterLaunch(readRestartRecord(), QDateTime::currentMSecsSinceEpoch()));
    request.recordWritten = true;
    if (stopped()) {
        withdrawRestart(request, log);
        return false;
    }

    const QString expanded = expandRestartCommand(config.command, QCoreApplication::applicationFilePath(),
                                                  QString::fromWCharArray(GetCommandLineW()));
    // The process id passed here is the one the helper waits for, so the relaunch comes after this
    // process has ended.
    const QStringList arguments = restartHelperArguments(ownModulePath(), GetCurrentProcessId(), expanded);
    qint64 helperPid = 0;
    const bool started =
        lumo::vigil::KProcess::StartDetach(lumo::dirs::launchExePath(), arguments, QString(), &helperPid);
    // Zero means no helper, and withdrawRestart then has no process to end.
    request.helperPid = started ? helperPid : 0;

    // The quoting is for the log line only; StartDetach got the plain list.
    QStringList shown;
    for (const QString &argument : arguments)
        shown.append(quoteIfNeeded(argument));
    tell(log, QStringLiteral("start process ") + (started ? QStringLiteral("true") : QStringLiteral("false"))
                  + QStringLiteral(" with ") + shown.join(QLatin1Char(' ')));
    if (stopped()) {
        withdrawRestart(request, log);
        return false;
    }
    return started;
}

// Each part is cleared once handled, so a second call with the same request does nothing. That
// holds too for a helper whose end was not confirmed: its id is dropped and it is not tried again.
void withdrawRestart(KRestartRequest &request, const KRestartLogFn &log)
{
    if (request.helperPid != 0) {
        // The helper waits for this process before it does anything, so
        // ending it now leaves nothing of it behind.
        KKernelHandle helper(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(request.helperPid)));
        bool gone = false;
        if (helper) {
            TerminateProcess(helper.get(), 0xFFFFFFFF);
            // TerminateProcess returns before the process is gone, so only this bounded wait can
            // confirm the end.
            gone = WaitForSingleObject(helper.get(), kRestartHelperEndBoundMs) == WAIT_OBJECT_0;
        }
        tell(log, QStringLiteral("restart withdrawn: helper %1 %2")
                      .arg(request.helperPid)
                      .arg(gone ? QStringLiteral("ended") : QStringLiteral("not confirmed ended")));
        request.helperPid = 0;
    }
    if (request.recordWritten) {
        if (QSettings *group = KMonitorSettings::instance().appGroup()) {
            // An invalid value means the key did not exist before, so it is removed rather than
            // stored empty.
            if (request.previousRecord.isValid())
                group->setValue(QLatin1String(kRecordKey), request.previousRecord);
            else
                group->remove(QLatin1String(kRecordKey));
        }
        request.recordWritten = false;
    }
}

// Gives the file of the module that contains this function, which in a library is not the host's
// executable. A found path is kept for later calls; a failure returns an empty string and the next
// call tries again.
QString ownModulePath()
{
    static QBasicMutex mutex;
    static QString path;
    QMutexLocker lock(&mutex);
    if (!path.isEmpty())
        return path;

    using GetModuleHandleExWFn = BOOL(WINAPI *)(DWORD, LPCWSTR, HMODULE *);
    const auto getModuleHandleEx = reinterpret_cast<GetModuleHandleExWFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetModuleHandleExW")));
    if (!getModuleHandleEx)
        return path;
    HMODULE module = nullptr;
    // The first flag makes the call take an address inside the module instead of a name; the
    // second leaves the reference count alone, so no FreeLibrary is due.
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!getModuleHandleEx(flags, reinterpret_cast<LPCWSTR>(&ownModulePath), &module) || !module)
        return path;
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
    // A path that does not fit is cut and reported as the full buffer size: with MAX_PATH at 260,
    // a length of 259 is accepted and 260 is refused.
    if (length > 0 && length < MAX_PATH)
        path = QString::fromWCharArray(buffer, int(length));
    return path;
}
