// The one controller of the library: the Qt face of the monitor's
// lifecycle. Each application object gets its controller as a child, made
// on that object's own thread; calls from other threads, or while no
// application object is there, use a detached controller that is never
// destroyed. The thread object itself belongs to the process-wide lifecycle
// (monitorlifecycle.h), which outlives any one controller and application
// object, so a host thread that calls in while the application object (and
// with it its controller) goes away never meets a destroyed owner.
//
// Threads: the host calls start(), stop(), term() and handleHostMessage()
// from any of its threads, at the same moment. Only the application
// object's own thread touches that object (instance() there attaches: the
// child controller, a direct quit connection to term(), the end routine
// that Qt runs at the start of ~QCoreApplication). Lock order: the
// library's application mutex, then the lifecycle's mutex, then the thread
// object's stopMutex; none is held across a stop's bounded wait, the
// exit-record removal, the start line and status events, or the host's
// done() callback.
//
// Failure results: start() answers 1 when the command line holds no
// arguments for this application, 2 when monitoring runs (also a thread
// told to stop that has not ended yet), is being started by another caller,
// or a stop in progress did not end within its bound, and 3 when no
// application object is there to monitor in (before the first, after the
// end of the last). A "Do" message answers 100 without done() while the
// monitor thread still runs after its bounded stop. Nothing leaves term()
// (the quit slot) or the library's routines by exception; the exports catch
// whatever else comes through.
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

    // The lifecycle's answers (started, alreadyRunning, noApplication in
    // plugin/monitorlifecycle.h), or the thread object's start's: 1 when the
    // command line has no arguments for this application.
    int start(const QString &commandLine);
    void stop();
    int handleHostMessage(const QString &message, HostMessageCallback *callback);

    // What the exports call: on the application object's thread, attach
    // first (attachHere(), which answers that object's controller, or null
    // elsewhere); the operations below then act on the process-wide
    // lifecycle from any thread, making no Qt object there.
    static KPerformanceMonitor *attachHere();
    static int startMonitor(const QString &commandLine);
    static void stopMonitor();
    static int hostMessage(const QString &message, HostMessageCallback *callback);

    // The thread object while no start or stop holds it (null otherwise).
    ProcessPerformanceMonitor *monitorThreadForTesting() const;
    // How many times in this process a stop found the monitor thread still
    // running at its bound and kept it (it is never ended by force).
    static int keptStopCount();
    // Whether an application object is attached (the lifecycle lets starts
    // through only then).
    static bool applicationPresent();
    // The library's own attach code: a controller with this parent (or none).
    static KPerformanceMonitor *createChildOf(QCoreApplication *app);
    // Test seam: runs on the stopping thread after it has taken the thread
    // object and before it stops it (null: none).
    static void setShutdownHook(void (*hook)());
    // Test seam: runs on the starting thread after the start line and
    // before the cache preparation, outside the lifecycle (null: none).
    static void setStartHook(void (*hook)());
    // Points the platform's close-failure sink at one "Warning" line in the
    // suite's log: the first failed handle close of the process, with the
    // handle and the system's error. The exports call it at the library's
    // first call; calling it again changes nothing.
    static void logFailedHandleCloses() noexcept;

public slots:
    void term();

private:
    explicit KPerformanceMonitor(QObject *parent);
    // term() for a "Do" message: true when no monitor thread runs any more.
    static bool stopForTransfer();
};
