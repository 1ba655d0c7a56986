// A program the monitor starts and waits for on its own thread (the crash-dump
// program), owned by one object from start to reaping.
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
// never throws and reports why it returned; the destructor kills and reaps a
// child that still runs, bounded.
#pragma once

#include <QString>
#include <QStringList>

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

class KChildProcess
{
public:
    enum WaitResult { Ended, TimedOut, Stopped, NotRunning };

    KChildProcess() = default;
    ~KChildProcess();
    KChildProcess(const KChildProcess &) = delete;
    KChildProcess &operator=(const KChildProcess &) = delete;

    // Starts program with arguments (no console, no handles inherited, no
    // standard streams). False when the system refused.
    bool start(const QString &program, const QStringList &arguments);
    // Waits up to timeoutMs for the child to end, looking at stopRequested
    // (when given) every slice; returns as soon as either happens.
    WaitResult waitForEnd(int timeoutMs, const std::function<bool()> &stopRequested = {});
    // Ends a child that still runs and waits (bounded) until it is gone;
    // true when no child is left running.
    bool killAndReap();

    bool isRunning() const;
    quint32 processId() const { return m_processId; }

private:
    void release();

    void *m_process = nullptr; // HANDLE, closed by release()
    quint32 m_processId = 0;
};
