#include "restart/restarthelper.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutex>
#include <QSettings>
#include <QTimer>

#include <windows.h>

#include "platform/lumo.h"
#include "base/commandlineparser.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"

namespace {

const char kRecordKey[] = "restartedTimes";
constexpr int kHelperExitDelayMs = 1000;

// One owner for the handle of the process the helper waits for.
class ProcessHandle
{
public:
    explicit ProcessHandle(HANDLE handle) : m_handle(handle) {}
    ~ProcessHandle()
    {
        if (m_handle)
            CloseHandle(m_handle);
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;
    HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    HANDLE m_handle;
};

bool restartConfigured(const ProcessPerformanceMonitor &monitor)
{
    return monitor.restartQuota != 0 && monitor.restartWindow != 0 && !monitor.restartCommand.isEmpty();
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

// Ends the old process if it outlives the wait. TerminateProcess only starts
// the ending, so the helper waits for the process to be gone: the relaunched
// instance must never run beside the old one (files, locks, single-instance
// checks). A termination that the system accepted always completes.
void waitForProcessEnd(HANDLE process, DWORD waitMs, KTerminateProcessFn terminate)
{
    if (WaitForSingleObject(process, waitMs) != WAIT_TIMEOUT)
        return;
    if (terminate(process, 0xFFFFFFFF))
        WaitForSingleObject(process, INFINITE);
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
                     KTerminateProcessFn terminate)
{
    const quint32 pid = parseWaitPid(waitPidOption);
    if (pid == 0)
        return RestartHelperNoWaitPid;
    ProcessHandle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    if (!process)
        return RestartHelperCannotOpenProcess;
    waitForProcessEnd(process.get(), waitMs, terminate ? terminate : &TerminateProcess);
    const QString command = decodeRelaunchCommand(procCmdOption);
    if (command.isEmpty())
        return RestartHelperNoCommand;
    return relaunch(command);
}

bool ProcessPerformanceMonitor::mayRestart()
{
    if (!restartConfigured(*this)) {
        logWarning(QStringLiteral("no restart cfg"));
        return false;
    }
    const QList<quint64> times = readRestartRecord();
    if (times.isEmpty()) {
        logWarning(QStringLiteral("never restarted"));
        return true;
    }
    const RestartQuotaState state =
        restartQuotaState(times, restartQuota, restartWindow, QDateTime::currentMSecsSinceEpoch());
    logWarning(QStringLiteral("restartQuotaLeft: %1, previously used: %2")
                   .arg(state.left)
                   .arg(localTimesText(state.inWindow)));
    return state.allowed();
}

bool ProcessPerformanceMonitor::launchRestartHelper()
{
    if (!restartConfigured(*this))
        return false;
    // Counted before the launch: a launch that fails still uses up quota, so a
    // broken launcher cannot turn into an endless stream of attempts.
    writeRestartRecord(recordAfterLaunch(readRestartRecord(), QDateTime::currentMSecsSinceEpoch()));

    const QString expanded = expandRestartCommand(restartCommand, QCoreApplication::applicationFilePath(),
                                                  QString::fromWCharArray(GetCommandLineW()));
    const QStringList arguments = restartHelperArguments(ownModulePath(), GetCurrentProcessId(), expanded);
    const bool started =
        lumo::vigil::KProcess::StartDetach(lumo::dirs::launchExePath(), arguments, QString(), nullptr);

    QStringList shown;
    for (const QString &argument : arguments)
        shown.append(quoteIfNeeded(argument));
    logWarning(QStringLiteral("start process ") + (started ? QStringLiteral("true") : QStringLiteral("false"))
               + QStringLiteral(" with ") + shown.join(QLatin1Char(' ')));
    return started;
}

int ProcessPerformanceMonitor::runRestartHelper()
{
    exitCode = restartHelperRun(parser.value(QStringLiteral("waitpid")), parser.value(QStringLiteral("proccmd")));
    QTimer::singleShot(kHelperExitDelayMs, this, SLOT(exitHelper()));
    return exitCode;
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
