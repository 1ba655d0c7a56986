// The one owner of a started program, from start to reaping: the crash-dump
// program the monitor waits for on its own thread, and the child programs of
// the test harness. KChildProcessOptions says what the child gets of this
// process (handles, standard streams, console, environment).
//
// Why not QProcess: inside the host, QProcess learns that a child ended
// through a wait registered on the system thread pool (Qt's Windows event
// notifier), whose callback reads the notifier's private data. Under Wine
// that callback has been seen to run after its notifier was gone, an access
// violation on a pool thread that ends the host. Here the only waits are
// WaitForSingleObject calls on the owning thread, in short slices, so a stop
// request ends a long wait promptly and nothing is left registered anywhere.
//
// Threads: one object is used by one thread. Failure results: start() gives
// false when CreateProcessW fails (nothing is left to clean up); waitForEnd()
// never throws and reports why it returned, Failed when the system could not
// wait (the child may still run: kill and reap it); the destructor kills and
// reaps a child that still runs, bounded.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include "platform/scopedhandle.h"

#include <functional>

// The command line QProcess::start(program, arguments) hands to
// CreateProcessW, character for character: the program quoted when it holds
// a blank, '/' turned into '\', then every argument after one blank, with
// quotes escaped and arguments that are empty or hold blanks or tabs quoted.
QString childCommandLine(const QString &program, const QStringList &arguments);

// How often a wait looks at its stop request.
constexpr int childWaitSliceMs = 50;
// How long reaping a killed child may take before the handle is let go;
// well inside the controller's stop bound, so a stop during a wait still
// lets the monitor thread finish by itself.
constexpr int childReapBoundMs = 500;

// What a child gets of this process. The defaults are the library's: the
// host's handles and standard streams stay in the host, and the child has
// no console (with one of its own the system starts a console host beside
// it, and under Wine a child ended before it attached leaves that host
// running, holding whatever handles it inherited).
struct KChildProcessOptions {
    bool inheritHandles = false;         // the child inherits this process's inheritable handles
    bool forwardStandardStreams = false; // ...and its standard input, output and error
    bool detached = true;                // no console for the child
    QString workingDirectory;            // empty: this process's
    QHash<QString, QString> extraEnvironment; // set (or replaced) for the child only
};

class KChildProcess
{
public:
    enum WaitResult { Ended, TimedOut, Stopped, NotRunning, Failed };

    KChildProcess() = default;
    ~KChildProcess();
    KChildProcess(const KChildProcess &) = delete;
    KChildProcess &operator=(const KChildProcess &) = delete;

    // Starts program with arguments as options say. False when the system
    // refused.
    bool start(const QString &program, const QStringList &arguments, const KChildProcessOptions &options = {});
    // Waits up to timeoutMs for the child to end, looking at stopRequested
    // (when given) every slice; returns as soon as either happens. Failed:
    // the system's wait failed (waitError() tells why).
    WaitResult waitForEnd(int timeoutMs, const std::function<bool()> &stopRequested = {});
    // Ends a child that still runs and waits up to boundMs until it is gone;
    // true when no child is left running. Works on a handle that cannot be
    // waited on too (it then watches the exit code).
    bool killAndReap(int boundMs = childReapBoundMs);

    bool isRunning() const;
    quint32 processId() const { return m_processId; }
    // The child's exit code once it has ended; 0 before.
    quint32 exitCode() const;
    quint32 waitError() const { return m_waitError; }

    // Takes over process (and closes any child held), as if start() had
    // made it: lets a test hand in a handle with fewer rights than a start
    // gives.
    void adoptForTesting(void *process, quint32 processId);

private:
    void release();
    bool hasEnded(int boundMs) const;

    KKernelHandle m_process;
    quint32 m_processId = 0;
    quint32 m_waitError = 0;
};
