// The one controller of the library. Created on first use as a child of the
// application object, on the application's thread whichever thread asks
// first; owns the monitor thread object.
//
// Threads: the host calls start(), stop(), term() and handleHostMessage()
// from any of its threads, at the same moment, and the quit connection runs
// term() on the application's thread. m_threadMutex guards the `thread`
// pointer: stop() uses the thread object only under it and term() detaches
// the object under it, so nobody touches an object term() is destroying.
// m_startMutex keeps starts one at a time and makes term() detach the
// object only between starts. Neither is held across term()'s bounded wait,
// the exit-record removal, the start line and status events, or the host's
// done() callback.
//
// Failure results: start() answers 1 when the command line holds no
// arguments for this application; nothing here throws on purpose, and the
// exports catch whatever comes through.
#pragma once

#include <QMutex>
#include <QObject>
#include <QWaitCondition>
#include <QString>

class ProcessPerformanceMonitor;
class QCoreApplication;

// The answers to a host message: the message was for this library (and was
// handled), or it was not.
constexpr int messageTaken = 99;
constexpr int messageNotTaken = 100;

// The host's callback object: only its first virtual operation is used.
class HostMessageCallback
{
public:
    virtual void done() = 0;
};

class KPerformanceMonitor : public QObject
{
    Q_OBJECT
public:
    static KPerformanceMonitor *instance();
    ~KPerformanceMonitor() override;

    int start(const QString &commandLine);  // 0 started, 1 no arguments, 2 already running
    void stop();
    int handleHostMessage(const QString &message, HostMessageCallback *callback);

    ProcessPerformanceMonitor *monitorThread() const;
    // How many times in this process a stop had to force the monitor thread
    // down because it did not finish within the bound. The normal paths
    // (between passes, in the dump program's wait) never get there.
    static int forcedStopCount();
    // Test seam: runs on the stopping thread after it has taken the thread
    // object and before it stops it (null: none).
    static void setShutdownHook(void (*hook)());

public slots:
    void term();

private:
    explicit KPerformanceMonitor(QObject *parent);
    static KPerformanceMonitor *create(QCoreApplication *app);
    // Detaches the thread object (null when there is none): afterwards no
    // other caller can reach it.
    ProcessPerformanceMonitor *takeThread();
    // Stops and destroys the thread object, or waits (bounded) for the
    // caller that already took it to have done so.
    void stopThread(bool clearExitRecord);
    // Stops the thread object (bounded wait, forced end as the fallback)
    // and destroys it.
    static void shutDown(ProcessPerformanceMonitor *owned, bool clearExitRecord);

    QMutex m_startMutex;
    mutable QMutex m_threadMutex;
    ProcessPerformanceMonitor *thread = nullptr; // guarded by m_threadMutex
    int shutdownsInProgress = 0;                  // guarded by m_threadMutex
    QWaitCondition m_shutdownFinished;            // with m_threadMutex
};
