#include "childprogram.h"

#include "diagnostics/childprocess.h"

#include <QDir>
#include <QProcessEnvironment>

#include <windows.h>

#include <string>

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

ChildProgram::~ChildProgram()
{
    kill();
    if (m_process)
        CloseHandle(m_process);
}

bool ChildProgram::start(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                         const QHash<QString, QString> &extraEnvironment)
{
    std::wstring commandLine = childCommandLine(QDir::toNativeSeparators(program), arguments).toStdWString();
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

bool processHasEnded(quint32 pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process)
        return true;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}
