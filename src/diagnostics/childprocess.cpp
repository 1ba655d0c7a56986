#include "diagnostics/childprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcessEnvironment>

#include <string>

#include <windows.h>

namespace {

QString quotedArgument(QString text)
{
    // Quotes are escaped and the backslashes before them doubled.
    int index = text.indexOf(QLatin1Char('"'));
    while (index >= 0) {
        text.insert(index++, QLatin1Char('\\'));
        for (int i = index - 2; i >= 0 && text.at(i) == QLatin1Char('\\'); --i) {
            text.insert(i, QLatin1Char('\\'));
            ++index;
        }
        index = text.indexOf(QLatin1Char('"'), index + 1);
    }
    if (text.isEmpty() || text.contains(QLatin1Char(' ')) || text.contains(QLatin1Char('\t'))) {
        // A closing quote after a backslash would be taken as escaped: the
        // quote goes before the trailing backslashes.
        int end = text.length();
        while (end > 0 && text.at(end - 1) == QLatin1Char('\\'))
            --end;
        text.insert(end, QLatin1Char('"'));
        text.prepend(QLatin1Char('"'));
    }
    return text;
}

} // namespace

QString childCommandLine(const QString &program, const QStringList &arguments)
{
    QString line;
    if (!program.isEmpty()) {
        QString name = program;
        if (!name.startsWith(QLatin1Char('"')) && !name.endsWith(QLatin1Char('"')) && name.contains(QLatin1Char(' ')))
            name = QLatin1Char('"') + name + QLatin1Char('"');
        name.replace(QLatin1Char('/'), QLatin1Char('\\'));
        line = name + QLatin1Char(' ');
    }
    for (const QString &argument : arguments)
        line += QLatin1Char(' ') + quotedArgument(argument);
    return line;
}

namespace {

// This process's environment with extra put over it, as the block
// CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT; empty when there is
// nothing to add, so the child simply inherits.
std::wstring environmentBlock(const QHash<QString, QString> &extra)
{
    if (extra.isEmpty())
        return {};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        environment.insert(it.key(), it.value());
    std::wstring block;
    for (const QString &entry : environment.toStringList()) {
        block += entry.toStdWString();
        block += L'\0';
    }
    block += L'\0';
    return block;
}

} // namespace

KChildProcess::~KChildProcess()
{
    killAndReap();
    release();
}

bool KChildProcess::start(const QString &program, const QStringList &arguments, const KChildProcessOptions &options)
{
    killAndReap();
    release();
    // CreateProcessW may write into the command line: a private copy.
    std::wstring line = childCommandLine(program, arguments).toStdWString();
    const std::wstring directory = QDir::toNativeSeparators(options.workingDirectory).toStdWString();
    std::wstring environment = environmentBlock(options.extraEnvironment);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // Without forwarding the standard handles are null: none of the host's
    // reach the child.
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (options.forwardStandardStreams) {
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    const DWORD flags = (options.detached ? DETACHED_PROCESS : 0) | CREATE_UNICODE_ENVIRONMENT;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, options.inheritHandles ? TRUE : FALSE, flags,
                        environment.empty() ? nullptr : &environment[0],
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info))
        return false;
    const KKernelHandle thread(info.hThread); // not needed: closed at once
    m_process.reset(info.hProcess);
    m_processId = info.dwProcessId;
    return true;
}

void KChildProcess::adoptForTesting(void *process, quint32 processId)
{
    killAndReap();
    release();
    m_process.reset(process);
    m_processId = processId;
}

KChildProcess::WaitResult KChildProcess::waitForEnd(int timeoutMs, const std::function<bool()> &stopRequested)
{
    if (!m_process)
        return NotRunning;
    QDeadlineTimer deadline(qMax(timeoutMs, 0));
    for (;;) {
        if (stopRequested && stopRequested())
            return Stopped;
        const qint64 left = deadline.remainingTime();
        const DWORD slice = DWORD(qMin<qint64>(qMax<qint64>(left, 0), childWaitSliceMs));
        const DWORD waited = WaitForSingleObject(m_process.get(), slice);
        if (waited == WAIT_OBJECT_0)
            return Ended;
        if (waited != WAIT_TIMEOUT) {
            m_waitError = GetLastError();
            return Failed;
        }
        if (deadline.hasExpired())
            return TimedOut;
    }
}

// True once the child is gone, within boundMs. A handle that cannot be
// waited on still tells the exit code, so that is watched instead.
bool KChildProcess::hasEnded(int boundMs) const
{
    const DWORD waited = WaitForSingleObject(m_process.get(), DWORD(qMax(boundMs, 0)));
    if (waited == WAIT_OBJECT_0)
        return true;
    if (waited == WAIT_TIMEOUT)
        return false;
    QDeadlineTimer deadline(qMax(boundMs, 0));
    for (;;) {
        DWORD code = 0;
        if (!GetExitCodeProcess(m_process.get(), &code))
            return false; // nothing more can be learnt through this handle
        if (code != STILL_ACTIVE)
            return true;
        if (deadline.hasExpired())
            return false;
        Sleep(10);
    }
}

bool KChildProcess::killAndReap(int boundMs)
{
    if (!m_process || hasEnded(0))
        return true;
    TerminateProcess(m_process.get(), 0xFFFFFFFF);
    return hasEnded(boundMs);
}

bool KChildProcess::isRunning() const
{
    return m_process && !hasEnded(0);
}

quint32 KChildProcess::exitCode() const
{
    DWORD code = 0;
    if (!m_process || !GetExitCodeProcess(m_process.get(), &code) || code == STILL_ACTIVE)
        return 0;
    return code;
}

void KChildProcess::release()
{
    m_process.reset();
    m_processId = 0;
    m_waitError = 0;
}
