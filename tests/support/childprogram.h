// A program a test starts and waits for, through CreateProcessW and
// WaitForSingleObject on the calling thread only.
//
// Why not QProcess: it learns that a child ended through a wait registered on
// the system thread pool (Qt's Windows event notifier); test programs using
// it died under Wine in that pool callback (Qt5Core.dll RVA 0x23860a, called
// from tp_object_execute: the callback reads the notifier's private data and
// found it no longer valid). Nothing here registers anything with the pool.
//
// The child inherits this process's environment and standard handles (as
// QProcess's forwarded channels did). Failure results: start() false when
// the system refused; exitCode() 0 until the child has ended.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

class ChildProgram
{
public:
    ChildProgram() = default;
    ~ChildProgram();
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;

    // extraEnvironment: variables set (or replaced) for the child only.
    bool start(const QString &program, const QStringList &arguments, const QString &workingDirectory,
               const QHash<QString, QString> &extraEnvironment = {});
    // True when the child ended within timeoutMs.
    bool waitForFinished(int timeoutMs);
    // Ends the child if it still runs and waits (bounded) for it.
    void kill();
    bool isRunning() const;

    qint64 pid() const { return m_pid; }
    quint32 exitCode() const { return m_exitCode; }

private:
    void *m_process = nullptr; // HANDLE
    qint64 m_pid = 0;
    quint32 m_exitCode = 0;
};

// True when no process has the identifier pid any more, or it has ended.
bool processHasEnded(quint32 pid);
