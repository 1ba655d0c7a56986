// A program a test starts and waits for: the library's process owner
// (KChildProcess) with the harness's options. The child inherits this
// process's environment (with extra variables put over it), its handles and
// standard streams (as QProcess's forwarded channels did), and shares its
// console. Failure results: start() false when the system refused;
// exitCode() 0 until the child has ended.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include "diagnostics/childprocess.h"

class ChildProgram
{
public:
    ChildProgram() = default;
    ~ChildProgram();

    // extraEnvironment: variables set (or replaced) for the child only.
    bool start(const QString &program, const QStringList &arguments, const QString &workingDirectory,
               const QHash<QString, QString> &extraEnvironment = {});
    // True when the child ended within timeoutMs.
    bool waitForFinished(int timeoutMs);
    // Ends the child if it still runs and waits (bounded) for it.
    void kill();
    bool isRunning() const { return m_child.isRunning(); }

    qint64 pid() const { return m_child.processId(); }
    quint32 exitCode() const { return m_exitCode; }

private:
    KChildProcess m_child; // kills and reaps a child still running when the test lets go
    quint32 m_exitCode = 0;
};

// True when no process has the identifier pid any more, or it has ended.
bool processHasEnded(quint32 pid);
