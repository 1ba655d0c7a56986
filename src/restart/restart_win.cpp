#include "restart/restart_win.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutex>
#include <QSettings>
#include <QUuid>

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

void writeRestartRecord(const QList<quint64> &times)
{
    if (QSettings *group = KMonitorSettings::instance().appGroup())
        group->setValue(QLatin1String(kRecordKey), formatRestartRecord(times));
}

QString localTimesText(const QList<quint64> &times)
{
    QStringList texts;
    for (quint64 t : times)
        texts.append(QDateTime::fromMSecsSinceEpoch(qint64(t)).toString(Qt::ISODate));
    return texts.join(QLatin1Char(';'));
}

// Ends an old process that outlived its wait. TerminateProcess only starts
// the ending, so the helper waits for the process to be gone: the relaunched
// instance must never run beside the old one (files, locks, single-instance
// checks). False when the old process may still run: its end was refused,
// it was not gone within endWaitMs, or a wait failed; why goes to log.
bool endOutlivingProcess(HANDLE process, KTerminateProcessFn terminate, DWORD endWaitMs, const KRestartLogFn &log)
{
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

void tellWaitFailed(const KRestartLogFn &log)
{
    tell(log, QStringLiteral("restart helper: waiting for the old process failed (error %1); not relaunched")
             .arg(GetLastError()));
}

// Waits up to waitMs for the old process and ends it after that (the run
// without a ticket). False when it may still run.
bool waitForProcessEnd(HANDLE process, DWORD waitMs, KTerminateProcessFn terminate, DWORD endWaitMs,
                       const KRestartLogFn &log)
{
    const DWORD first = WaitForSingleObject(process, waitMs);
    if (first == WAIT_OBJECT_0)
        return true;
    if (first != WAIT_TIMEOUT) {
        tellWaitFailed(log);
        return false;
    }
    return endOutlivingProcess(process, terminate, endWaitMs, log);
}

enum class TicketedWait { Ended, MayStillRun, Cancelled };

// The run with a ticket: the wait of waitForProcessEnd, looking at the
// ticket every kRestartTicketPollMs. A removed ticket ends the wait at once;
// the old process is ended after waitMs, and counts as gone, only when its
// ticket says committed. The old process writes "committed" before its end
// and never changes it afterwards, so once seen it holds.
TicketedWait waitForCommittedEnd(HANDLE process, const QString &ticket, DWORD waitMs, KTerminateProcessFn terminate,
                                 DWORD endWaitMs, const KRestartLogFn &log)
{
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    bool ended = false;
    for (;;) {
        if (restartTicketState(ticket) == RestartTicketState::Absent) {
            tell(log, QStringLiteral("restart helper: request %1 was cancelled; nothing ended or relaunched")
                          .arg(ticket));
            return TicketedWait::Cancelled;
        }
        const ULONGLONG now = GetTickCount64();
        const DWORD slice = now >= deadline ? 0 : DWORD(qMin<ULONGLONG>(deadline - now, kRestartTicketPollMs));
        const DWORD waited = WaitForSingleObject(process, slice);
        if (waited == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (waited != WAIT_TIMEOUT) {
            tellWaitFailed(log);
            return TicketedWait::MayStillRun;
        }
        if (slice == 0)
            break;
    }
    if (restartTicketState(ticket) != RestartTicketState::Committed) {
        tell(log, QStringLiteral("restart helper: request %1 was not committed when the old process %2; "
                                 "nothing ended or relaunched")
                      .arg(ticket)
                      .arg(ended ? QStringLiteral("ended") : QStringLiteral("outlived the wait")));
        return TicketedWait::Cancelled;
    }
    if (ended)
        return TicketedWait::Ended;
    return endOutlivingProcess(process, terminate, endWaitMs, log) ? TicketedWait::Ended
                                                                    : TicketedWait::MayStillRun;
}

KRegistryKeyPath ticketKey() { return registryKeyPath(restartTicketKeyPath()); }

void removeRestartTicket(const QString &ticket) { writeRegistryValue(ticketKey(), ticket, KRegistryValue()); }

KRegistryKeyPath recordKey()
{
    QSettings *group = KMonitorSettings::instance().appGroup();
    return group ? registryKeyOf(*group) : KRegistryKeyPath();
}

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
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return arguments;
}

int restartHelperRun(const QString &waitPidOption, const QString &procCmdOption, quint32 waitMs,
                     KTerminateProcessFn terminate, quint32 endWaitMs, const KRestartLogFn &log,
                     const KRestartTicketOption &ticket)
{
    const quint32 pid = parseWaitPid(waitPidOption);
    if (pid == 0)
        return RestartHelperNoWaitPid;
    KKernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    if (!process)
        return RestartHelperCannotOpenProcess;
    const KTerminateProcessFn end = terminate ? terminate : &TerminateProcess;
    bool ended = false;
    if (ticket.given) {
        if (!validRestartTicket(ticket.value)) {
            tell(log, QStringLiteral("restart helper: malformed request ticket; nothing ended or relaunched"));
            return RestartHelperCancelled;
        }
        const TicketedWait wait = waitForCommittedEnd(process.get(), ticket.value, waitMs, end, endWaitMs, log);
        removeRestartTicket(ticket.value);
        if (wait == TicketedWait::Cancelled)
            return RestartHelperCancelled;
        ended = wait == TicketedWait::Ended;
    } else {
        ended = waitForProcessEnd(process.get(), waitMs, end, endWaitMs, log);
    }
    const QString command = decodeRelaunchCommand(procCmdOption);
    if (relaunchCommandBody(command).isEmpty())
        return RestartHelperNoCommand;
    if (!ended)
        return RestartHelperBadCommand;
    return relaunch(command);
}

QString restartTicketKeyPath() { return pluginSettingsPath() + QStringLiteral("\\restartRequests"); }

bool validRestartTicket(const QString &ticket)
{
    if (ticket.size() != 36)
        return false;
    for (int i = 0; i < ticket.size(); ++i) {
        const QChar c = ticket.at(i);
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const ushort u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (dash ? c != QLatin1Char('-') : !hex)
            return false;
    }
    return true;
}

namespace {
const char kTicketPending[] = "pending";
const char kTicketCommitted[] = "committed";

KRegistryValue textValue(const QString &text)
{
    KRegistryValue value;
    value.present = true;
    value.type = REG_SZ;
    value.data = QByteArray(reinterpret_cast<const char *>(text.utf16()), (text.size() + 1) * 2);
    return value;
}
} // namespace

RestartTicketState restartTicketState(const QString &ticket)
{
    const KRegistryValue value = readRegistryValue(ticketKey(), ticket);
    if (!value.present)
        return RestartTicketState::Absent;
    return value == textValue(QLatin1String(kTicketCommitted)) ? RestartTicketState::Committed
                                                               : RestartTicketState::Pending;
}

bool writeRestartTicket(const QString &ticket, RestartTicketState state)
{
    if (!validRestartTicket(ticket))
        return false;
    switch (state) {
    case RestartTicketState::Absent:
        return writeRegistryValue(ticketKey(), ticket, KRegistryValue());
    case RestartTicketState::Pending:
        return writeRegistryValue(ticketKey(), ticket, textValue(QLatin1String(kTicketPending)));
    case RestartTicketState::Committed:
        return writeRegistryValue(ticketKey(), ticket, textValue(QLatin1String(kTicketCommitted)));
    }
    return false;
}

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

bool requestRestart(const RestartConfig &config, KRestartRequest &request,
                    const std::function<bool()> &stopRequested, const KRestartLogFn &log)
{
    const auto stopped = [&stopRequested] { return stopRequested && stopRequested(); };
    if (!config.configured() || stopped())
        return false;
    // Counted before the launch: a launch that fails still uses up quota, so a
    // broken launcher cannot turn into an endless stream of attempts.
    const KRegistryKeyPath key = recordKey();
    const KRegistryValue before = readRegistryValue(key, QLatin1String(kRecordKey));
    const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch());
    writeRestartRecord(recordAfterLaunch(readRestartRecord(), qint64(now)));
    request.record = KRegistryTakeBack(key, QLatin1String(kRecordKey), before,
                                       readRegistryValue(key, QLatin1String(kRecordKey)));
    request.appendedTime = now;
    if (stopped()) {
        withdrawRestart(request, log);
        return false;
    }

    // A helper that could not be cancelled must not be started before the
    // end is committed: without its ticket there is no helper.
    const QString ticket = QUuid::createUuid().toString().mid(1, 36);
    if (!writeRestartTicket(ticket, RestartTicketState::Pending)) {
        tell(log, QStringLiteral("start process false: the helper's ticket could not be written"));
        return false;
    }
    const QString expanded = expandRestartCommand(config.command, QCoreApplication::applicationFilePath(),
                                                  QString::fromWCharArray(GetCommandLineW()));
    const QStringList arguments = restartHelperArguments(ownModulePath(), GetCurrentProcessId(), expanded, ticket);
    const bool started = lumo::vigil::KProcess::StartDetach(lumo::dirs::launchExePath(), arguments, QString(), nullptr);
    if (started)
        request.ticket = ticket;
    else
        writeRestartTicket(ticket, RestartTicketState::Absent);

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

void commitRestart(KRestartRequest &request, const KRestartLogFn &log)
{
    if (request.ticket.isEmpty())
        return;
    if (!writeRestartTicket(request.ticket, RestartTicketState::Committed))
        tell(log, QStringLiteral("restart: request %1 could not be committed; the helper will not relaunch")
                      .arg(request.ticket));
    // Committed is final: nothing is left to take back.
    request.ticket.clear();
    request.record = KRegistryTakeBack();
    request.appendedTime = 0;
}

void withdrawRestart(KRestartRequest &request, const KRestartLogFn &log)
{
    if (!request.ticket.isEmpty()) {
        // First the helper: once its ticket is gone it neither ends nor
        // relaunches anything, wherever it is in its run.
        const bool cancelled = writeRestartTicket(request.ticket, RestartTicketState::Absent);
        tell(log, QStringLiteral("restart withdrawn: request %1 %2")
                      .arg(request.ticket)
                      .arg(cancelled ? QStringLiteral("cancelled") : QStringLiteral("could not be cancelled")));
        request.ticket.clear();
    }
    if (!request.record.armed())
        return;
    KRegistryTakeBack record = request.record;
    request.record = KRegistryTakeBack();
    const quint64 appended = request.appendedTime;
    request.appendedTime = 0;
    if (record.restore() != KRegistryTakeBack::ChangedByOthers)
        return;
    // Another process wrote the record in the meantime: its times stay, only
    // ours goes.
    QList<quint64> times = readRestartRecord();
    if (!times.removeOne(appended))
        return;
    writeRestartRecord(times);
}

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
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!getModuleHandleEx(flags, reinterpret_cast<LPCWSTR>(&ownModulePath), &module) || !module)
        return path;
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        path = QString::fromWCharArray(buffer, int(length));
    return path;
}
