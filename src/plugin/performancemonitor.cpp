#include "plugin/performancemonitor.h"

#include "environment/applicationtype.h"
#include "plugin/diagnosticlog.h"
#include "plugin/processperformancemonitor.h"
#include "telemetry/vintrasdk.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

#include <atomic>

namespace {

const int stopBoundMs = 1000;

std::atomic<int> forcedStops{0};

} // namespace

KPerformanceMonitor::KPerformanceMonitor(QObject *parent) : QObject(parent) {}

// Reached when the application object deletes its children. The quit
// connection has normally destroyed the thread object already; when the
// application goes away without running its loop, the thread may still run,
// and destroying a running QThread aborts the process, so it is stopped with
// the same bound as term() (the exit record is left alone here).
KPerformanceMonitor::~KPerformanceMonitor()
{
    ProcessPerformanceMonitor *owned = thread;
    thread = nullptr;
    if (owned)
        shutDown(owned, false);
}

// One controller per application object. The pointer is guarded so that an
// export called after the application object (and with it the controller)
// was destroyed, for example after EntryPoint returned, gets a new
// controller instead of a dangling one.
KPerformanceMonitor *KPerformanceMonitor::instance()
{
    static QMutex creationMutex;
    static QPointer<KPerformanceMonitor> controller;

    QCoreApplication *app = QCoreApplication::instance();
    KPerformanceMonitor *current = nullptr;
    {
        QMutexLocker lock(&creationMutex);
        if (!controller)
            controller = new KPerformanceMonitor(app);
        current = controller.data();
    }
    // Connected on every call, as the application object may have come
    // after the controller; Qt::UniqueConnection keeps it to one connection,
    // so repeated starts and host messages do not pile up connections.
    if (app)
        QObject::connect(app, "2aboutToQuit()", current, "1term()", Qt::UniqueConnection);
    return current;
}

int KPerformanceMonitor::start(const QString &commandLine)
{
    writeLog(QStringLiteral("Info"), QStringLiteral("lagscout"), QStringLiteral("Start lagscout"));
    prepareVintraCache();
    postAddinStatusEvent();
    postTraceRecorderStatusEvent();
    if (!thread)
        thread = new ProcessPerformanceMonitor;
    return thread->startMonitoring(commandLine);
}

void KPerformanceMonitor::stop()
{
    if (thread && thread->isRunning())
        thread->requestStop(false);
}

int KPerformanceMonitor::handleHostMessage(const QString &message, HostMessageCallback *callback)
{
    if (message.isEmpty())
        return 100;
    const bool transfer = message == QLatin1String("ZynHost:DoStateTransfer")
        || message == QLatin1String("ZynHost:DoUpgrade");
    const bool query = message == QLatin1String("ZynHost:QueryStateTransfer")
        || message == QLatin1String("ZynHost:QueryUpgrade")
        || message == QLatin1String("ZynHost:QueryProcessExit");
    if (!transfer && !query)
        return 100;
    // The host replaces or hands over this process once done() answers a
    // "Do" message, so the monitor thread must be gone before that.
    if (transfer)
        term();
    if (callback)
        callback->done();
    return 99;
}

int KPerformanceMonitor::forcedStopCount()
{
    return forcedStops.load();
}

void KPerformanceMonitor::term()
{
    ProcessPerformanceMonitor *owned = thread;
    if (!owned)
        return;
    thread = nullptr;
    shutDown(owned, true);
}

// The loop sees the stop at its next pause (pauseBetweenPasses wakes at
// once), so the bounded wait normally ends with the loop's current pass.
// Terminating is the fallback for a pass stuck longer than the bound: a
// thread killed while holding the heap or loader lock can leave the host
// hung, so it must stay the exception. A thread object that still runs
// after that cannot be deleted without aborting the process; it is left.
void KPerformanceMonitor::shutDown(ProcessPerformanceMonitor *owned, bool clearExitRecord)
{
    owned->requestStop(clearExitRecord);
    owned->quit();
    if (!owned->wait(stopBoundMs)) {
        ++forcedStops;
        owned->logWarning(QStringLiteral("monitor thread forced down after %1 ms").arg(stopBoundMs));
        owned->terminate();
        owned->wait(stopBoundMs);
    }
    if (!owned->isRunning())
        delete owned;
}
