#include "plugin/performancemonitor.h"

#include "environment/applicationtype.h"
#include "base/diagnosticlog.h"
#include "monitor/processperformancemonitor.h"
#include "telemetry/vintrasdk.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include <atomic>

namespace {

const int stopBoundMs = 1000;

// The host's own code: whatever it throws is its failure and must not turn
// a message already handled into one "not taken".
void answerHost(HostMessageCallback *callback)
{
    if (!callback)
        return;
    try {
        callback->done();
    } catch (...) {
    }
}

std::atomic<int> forcedStops{0};
std::atomic<void (*)()> shutdownHook{nullptr};

} // namespace

KPerformanceMonitor::KPerformanceMonitor(QObject *parent) : QObject(parent) {}

// Reached when the application object deletes its children. The quit
// connection has normally destroyed the thread object already; when the
// application goes away without running its loop, the thread may still run,
// and destroying a running QThread aborts the process, so it is stopped with
// the same bound as term() (the exit record is left alone here).
KPerformanceMonitor::~KPerformanceMonitor()
{
    stopThread(false);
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
            controller = create(app);
        current = controller.data();
    }
    // Connected on every call, as the application object may have come
    // after the controller; Qt::UniqueConnection keeps it to one connection,
    // so repeated starts and host messages do not pile up connections.
    if (app)
        QObject::connect(app, "2aboutToQuit()", current, "1term()", Qt::UniqueConnection);
    return current;
}

// The controller belongs to the application's thread whichever host thread
// asks first: the quit connection then calls term() directly on that thread,
// where a queued call to a worker thread without an event loop would never
// run. Qt refuses a parent in another thread and the application's child
// list changes only on its own thread, so a controller made elsewhere is
// moved there and adopted by the application's event loop; the
// application's destroyed() signal destroys it should that never happen.
KPerformanceMonitor *KPerformanceMonitor::create(QCoreApplication *app)
{
    if (!app || app->thread() == QThread::currentThread())
        return new KPerformanceMonitor(app);
    auto *controller = new KPerformanceMonitor(nullptr);
    controller->moveToThread(app->thread());
    QMetaObject::invokeMethod(controller, [controller, app] { controller->setParent(app); }, Qt::QueuedConnection);
    QPointer<KPerformanceMonitor> guard(controller);
    QObject::connect(app, &QObject::destroyed, [guard] { delete guard.data(); });
    return controller;
}

// The start line and the status events call into the suite's libraries, so
// they run before any lock is taken. A restart-helper start holds
// m_startMutex through the helper's run; that is a process of its own in
// which nothing else calls in.
int KPerformanceMonitor::start(const QString &commandLine)
{
    writeLog(QStringLiteral("Info"), QStringLiteral("lagscout"), QStringLiteral("Start lagscout"));
    prepareVintraCache();
    postAddinStatusEvent();
    postTraceRecorderStatusEvent();
    QMutexLocker startLock(&m_startMutex);
    ProcessPerformanceMonitor *current = nullptr;
    {
        QMutexLocker lock(&m_threadMutex);
        if (!thread)
            thread = new ProcessPerformanceMonitor;
        current = thread;
    }
    return current->startMonitoring(commandLine);
}

void KPerformanceMonitor::stop()
{
    QMutexLocker lock(&m_threadMutex);
    if (thread && thread->isRunning())
        thread->requestStop(false);
}

ProcessPerformanceMonitor *KPerformanceMonitor::monitorThread() const
{
    QMutexLocker lock(&m_threadMutex);
    return thread;
}

// Detaches the thread object between starts; the caller that gets it owns
// its shutdown, and shutdownsInProgress counts it until the thread is gone.
ProcessPerformanceMonitor *KPerformanceMonitor::takeThread()
{
    QMutexLocker startLock(&m_startMutex);
    QMutexLocker lock(&m_threadMutex);
    ProcessPerformanceMonitor *owned = thread;
    thread = nullptr;
    if (owned)
        ++shutdownsInProgress;
    return owned;
}

// Two callers may stop at the same moment: a "Do" message on a host thread
// and the quit handler on the application's. The one that took the thread
// object stops it; the other must not return (and answer the host, which may
// then unload this library) while the thread still runs, so it waits for
// that shutdown. The wait releases the mutex, and it is bounded by the
// longest a shutdown can take: the stop bound, then the forced end's.
void KPerformanceMonitor::stopThread(bool clearExitRecord)
{
    if (ProcessPerformanceMonitor *owned = takeThread()) {
        if (void (*hook)() = shutdownHook.load())
            hook();
        shutDown(owned, clearExitRecord);
        QMutexLocker lock(&m_threadMutex);
        --shutdownsInProgress;
        m_shutdownFinished.wakeAll();
        return;
    }
    QMutexLocker lock(&m_threadMutex);
    QElapsedTimer waited;
    waited.start();
    const qint64 boundMs = 2 * stopBoundMs + 500;
    while (shutdownsInProgress > 0 && waited.elapsed() < boundMs)
        m_shutdownFinished.wait(&m_threadMutex, static_cast<unsigned long>(boundMs - waited.elapsed()));
}

void KPerformanceMonitor::setShutdownHook(void (*hook)())
{
    shutdownHook.store(hook);
}

int KPerformanceMonitor::handleHostMessage(const QString &message, HostMessageCallback *callback)
{
    if (message.isEmpty())
        return messageNotTaken;
    const bool transfer = message == QLatin1String("ZynHost:DoStateTransfer")
        || message == QLatin1String("ZynHost:DoUpgrade");
    const bool query = message == QLatin1String("ZynHost:QueryStateTransfer")
        || message == QLatin1String("ZynHost:QueryUpgrade")
        || message == QLatin1String("ZynHost:QueryProcessExit");
    if (!transfer && !query)
        return messageNotTaken;
    // The host replaces or hands over this process once done() answers a
    // "Do" message, so the monitor thread must be gone before that.
    if (transfer)
        term();
    answerHost(callback);
    return messageTaken;
}

int KPerformanceMonitor::forcedStopCount()
{
    return forcedStops.load();
}

void KPerformanceMonitor::term()
{
    stopThread(true);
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
