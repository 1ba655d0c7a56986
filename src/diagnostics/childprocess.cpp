#include "diagnostics/childprocess.h"

#include <QDeadlineTimer>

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

KChildProcess::~KChildProcess()
{
    killAndReap();
    release();
}

bool KChildProcess::start(const QString &program, const QStringList &arguments)
{
    killAndReap();
    release();
    // CreateProcessW may write into the command line: a private copy.
    std::wstring line = childCommandLine(program, arguments).toStdWString();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // No standard handles of the host reach the child.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION info = {};
    // No console either: with one of its own (CREATE_NO_WINDOW) the system
    // starts a console host beside the child, and under Wine a child ended
    // before it attached leaves that host running, holding whatever handles
    // it inherited from this process.
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &info))
        return false;
    CloseHandle(info.hThread);
    m_process = info.hProcess;
    m_processId = info.dwProcessId;
    return true;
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
        if (WaitForSingleObject(m_process, slice) != WAIT_TIMEOUT)
            return Ended;
        if (deadline.hasExpired())
            return TimedOut;
    }
}

bool KChildProcess::killAndReap()
{
    if (!m_process || !isRunning())
        return true;
    TerminateProcess(m_process, 0xFFFFFFFF);
    return WaitForSingleObject(m_process, childReapBoundMs) == WAIT_OBJECT_0;
}

bool KChildProcess::isRunning() const
{
    return m_process && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
}

void KChildProcess::release()
{
    if (m_process)
        CloseHandle(m_process);
    m_process = nullptr;
    m_processId = 0;
}
