// The one controller of the library. Created on first use as a child of the
// application object; owns the monitor thread object. Runs on the host
// thread that calls the exports, and term() also on the application's main
// thread through the quit connection.
//
// Failure results: start() answers 1 when the command line holds no
// arguments for this application; nothing here throws on purpose, and the
// exports catch whatever comes through.
#pragma once

#include <QObject>
#include <QString>

class ProcessPerformanceMonitor;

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

    ProcessPerformanceMonitor *monitorThread() const { return thread; }
    // How many times in this process a stop had to force the monitor thread
    // down because it did not finish within the bound. The normal paths
    // (between passes, in the dump program's wait) never get there.
    static int forcedStopCount();

public slots:
    void term();

private:
    explicit KPerformanceMonitor(QObject *parent);
    // Stops the thread object (bounded wait, forced end as the fallback)
    // and destroys it.
    static void shutDown(ProcessPerformanceMonitor *owned, bool clearExitRecord);

    ProcessPerformanceMonitor *thread = nullptr;
};
