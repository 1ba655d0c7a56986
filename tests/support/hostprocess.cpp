/*
 * Hands a host program its steps through a script file in the sandbox and bounds its run time.
 * setScript() comes before start(), which passes only the file's path, and the TestEnv must
 * outlive the run because its directory holds that file.
 */
#include "hostprocess.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QUuid>

// The fresh UUID lets several hosts share one sandbox without overwriting each other's scripts.
HostProcess::HostProcess(const TestEnv &env, const QString &program)
    : m_program(QDir(env.binDir()).filePath(program)),
      m_scriptPath(QDir(env.root()).filePath(QStringLiteral("script-%1.txt").arg(QUuid::createUuid().toString(QUuid::Id128)))),
      m_workingDirectory(env.binDir())
{
}

HostProcess::~HostProcess()
{
    m_process.kill();
}

void HostProcess::setScript(const QStringList &steps)
{
    QFile file(m_scriptPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(steps.join(QLatin1Char('\n')).toUtf8());
}

bool HostProcess::start()
{
    return m_process.start(m_program, QStringList{QStringLiteral("--script"), m_scriptPath} + m_arguments,
                           m_workingDirectory);
}

bool HostProcess::waitForFinished(int timeoutMs)
{
    if (m_process.waitForFinished(timeoutMs))
        return true;
    m_process.kill();
    return false;
}

bool HostProcess::run(int timeoutMs)
{
    // A failed start skips the wait and gives false, as a timeout does.
    return start() && waitForFinished(timeoutMs);
}
