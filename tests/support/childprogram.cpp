/*
 * Drives one KChildProcess and keeps a copy of its exit code. The copy is taken when
 * waitForFinished() sees the end or kill() reaps the child, so exitCode() follows these calls, not
 * the child itself.
 */
#include "childprogram.h"

#include <QDir>

#include <windows.h>

#include "platform/scopedhandle.h"

namespace {

// How long kill() waits for the child to be gone.
const int kKillBoundMs = 5000;

} // namespace

bool ChildProgram::start(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                         const QHash<QString, QString> &extraEnvironment)
{
    KChildProcessOptions options;
    options.inheritHandles = true;
    options.forwardStandardStreams = true;
    options.detached = false;
    options.workingDirectory = workingDirectory;
    options.extraEnvironment = extraEnvironment;
    // A second start() on the same object must not show the previous child's code.
    m_exitCode = 0;
    return m_child.start(QDir::toNativeSeparators(program), arguments, options);
}

bool ChildProgram::waitForFinished(int timeoutMs)
{
    if (m_child.waitForEnd(timeoutMs) != KChildProcess::Ended)
        return false;
    m_exitCode = m_child.exitCode();
    return true;
}

ChildProgram::~ChildProgram()
{
    kill();
}

void ChildProgram::kill()
{
    // Returning here keeps a code that waitForFinished() already stored.
    if (!m_child.isRunning())
        return;
    if (m_child.killAndReap(kKillBoundMs))
        m_exitCode = m_child.exitCode();
}

bool processHasEnded(quint32 pid)
{
    const KKernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process)
        return true;
    // A zero timeout only polls: a process handle is signalled once its process has ended.
    return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}
