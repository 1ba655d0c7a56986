#include "childprogram.h"

#include <QDir>
#include <QProcessEnvironment>

#include <windows.h>

#include <string>

namespace {

// The usual Windows quoting: quotes escaped with their backslashes doubled;
// arguments that are empty or hold blanks quoted.
QString quoted(QString text)
{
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
        int end = text.length();
        while (end > 0 && text.at(end - 1) == QLatin1Char('\\'))
            --end;
        text.insert(end, QLatin1Char('"'));
        text.prepend(QLatin1Char('"'));
    }
    return text;
}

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

ChildProgram::~ChildProgram()
{
    kill();
    if (m_process)
        CloseHandle(m_process);
}

bool ChildProgram::start(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                         const QHash<QString, QString> &extraEnvironment)
{
    QString line = quoted(QDir::toNativeSeparators(program));
    for (const QString &argument : arguments)
        line += QLatin1Char(' ') + quoted(argument);
    std::wstring commandLine = line.toStdWString();
    const std::wstring directory = QDir::toNativeSeparators(workingDirectory).toStdWString();
    std::wstring environment = environmentBlock(extraEnvironment);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        environment.empty() ? nullptr : &environment[0],
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info))
        return false;
    CloseHandle(info.hThread);
    m_process = info.hProcess;
    m_pid = info.dwProcessId;
    m_exitCode = 0;
    return true;
}

bool ChildProgram::waitForFinished(int timeoutMs)
{
    if (!m_process)
        return false;
    if (WaitForSingleObject(m_process, DWORD(qMax(timeoutMs, 0))) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    if (GetExitCodeProcess(m_process, &code))
        m_exitCode = code;
    return true;
}

void ChildProgram::kill()
{
    if (!isRunning())
        return;
    TerminateProcess(m_process, 0xFFFFFFFF);
    waitForFinished(5000);
}

bool ChildProgram::isRunning() const
{
    return m_process && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
}
