// The one controller of the library: the Qt face of the monitor's
// lifecycle. Created on first use, a child of the application object where
// Qt allows it; the thread object itself belongs to the process-wide
// lifecycle (monitorlifecycle.h), which outlives any one controller and
// application object, so a host thread that calls in while the application
// object (and with it the controller) goes away never meets a destroyed
// owner.
//
// Threads: the host calls start(), stop(), term() and handleHostMessage()
// from any of its threads, at the same moment; the quit connection is a
// direct one, so term() runs on whichever thread quits the application,
// whichever thread made the controller and whether or not the application
// object existed then. Lock order: the lifecycle's mutex, then the thread
// object's stopMutex; neither is held across a stop's bounded wait, the
// exit-record removal, the start line and status events, or the host's
// done() callback.
//
// Failure results: start() answers 1 when the command line holds no
// arguments for this application and 2 when monitoring runs, is being
// started by another caller, or a stop in progress did not end within its
// bound. Nothing leaves term() (the quit slot) or the library's posted calls
// by exception; the exports catch whatever else comes through.
#pragma once

#include <QObject>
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

    // The thread object while no start or stop holds it (null otherwise).
    ProcessPerformanceMonitor *monitorThreadForTesting() const;
    // How many times in this process a stop had to force the monitor thread
    // down because it did not finish within the bound. The normal paths
    // (between passes, in the dump program's wait) never get there.
    static int forcedStopCount();
    // Test seam: runs on the stopping thread after it has taken the thread
    // object and before it stops it (null: none).
    static void setShutdownHook(void (*hook)());
    // Test seam: runs on the starting thread once it holds the right to
    // start, before the once-per-start work (null: none).
    static void setStartHook(void (*hook)());

public slots:
    void term();

private:
    explicit KPerformanceMonitor(QObject *parent);
    static KPerformanceMonitor *create(QCoreApplication *app);
    static void adopt(KPerformanceMonitor *controller, QCoreApplication *app);
};
