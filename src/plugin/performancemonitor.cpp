#include "plugin/performancemonitor.h"

#include "environment/applicationtype.h"
#include "base/diagnosticlog.h"
#include "monitor/processperformancemonitor.h"
#include "plugin/monitorlifecycle.h"
#include "stack/stackcapture.h"
#include "telemetry/vintrasdk.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include <atomic>

namespace {

const int stopBoundMs = 1000;
// The longest a stop can take: the stop bound, then the forced end's.
const std::chrono::milliseconds lifecycleWaitBound(2 * stopBoundMs + 500);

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
std::atomic<void (*)()> startHook{nullptr};

// The thread object ends within the stop bound: the loop sees the stop at
// its next pause (pauseBetweenPasses wakes at once), so the wait normally
// ends with the loop's current pass.
bool endsWithinBound(ProcessPerformanceMonitor *owned)
{
    owned->quit();
    return owned->wait(stopBoundMs);
}

// The fallback for a pass stuck longer than the bound. A thread killed while
// holding the heap or loader lock can leave the host hung, so it must stay
// the exception.
void forceDown(ProcessPerformanceMonitor *owned)
{
    ++forcedStops;
    owned->logWarning(QStringLiteral("monitor thread forced down after %1 ms").arg(stopBoundMs));
    owned->terminate();
    owned->wait(stopBoundMs);
    // A thread ended in the middle of a stack capture cannot resume the
    // user-interface thread it suspended: that is done here.
    if (!owned->isRunning() && resumeThreadLeftSuspended())
        owned->logWarning(QStringLiteral("resumed the thread the forced-down capture held suspended"));
}

// What the lifecycle needs of the thread object.
struct ThreadOps
{
    ProcessPerformanceMonitor *make() { return new ProcessPerformanceMonitor; }
    bool isRunning(ProcessPerformanceMonitor &thread) { return thread.isRunning(); }
    void requestStop(ProcessPerformanceMonitor &thread) { thread.requestStop(false); }
    // A thread object that still runs after the forced end cannot be
    // deleted without aborting the process: it is kept (false).
    bool shutDown(ProcessPerformanceMonitor *owned, bool clearExitRecord)
    {
        if (void (*hook)() = shutdownHook.load())
            hook();
        owned->requestStop(clearExitRecord);
        if (!endsWithinBound(owned))
            forceDown(owned);
        if (owned->isRunning())
            return false;
        delete owned;
        return true;
    }
};

using Lifecycle = KMonitorLifecycle<ProcessPerformanceMonitor, ThreadOps>;

// Process-wide and deliberately never destroyed: host threads may call in
// while the application object goes away, and the library stays loaded
// until the process ends.
Lifecycle &lifecycle()
{
    static ThreadOps ops;
    static Lifecycle *instance = new Lifecycle(ops, lifecycleWaitBound);
    return *instance;
}

// The application object's end stops the monitor thread even when the
// controller could not become its child (made on another thread before the
// application existed).
void endWithApplication()
{
    try {
        lifecycle().term(false);
    } catch (...) {
    }
}

} // namespace

KPerformanceMonitor::KPerformanceMonitor(QObject *parent) : QObject(parent) {}

// Reached when the application object deletes its children. The quit
// connection has normally stopped the thread already; when the application
// goes away without running its loop the thread may still run, and
// destroying a running QThread aborts the process, so it is stopped with the
// same bound as term() (the exit record is left alone here).
KPerformanceMonitor::~KPerformanceMonitor()
{
    endWithApplication();
}

// One controller per application object; a controller made before the
// application existed is adopted by the first one that appears. The
// connections are made once per application object: a direct quit
// connection (term() runs on whichever thread quits, where a queued call to
// the thread that made the controller may never run) and the application's
// end.
KPerformanceMonitor *KPerformanceMonitor::instance()
{
    static QMutex creationMutex;
    static QPointer<KPerformanceMonitor> controller;
    static QPointer<QCoreApplication> connectedApp;

    QCoreApplication *app = QCoreApplication::instance();
    QMutexLocker lock(&creationMutex);
    if (!controller)
        controller = create(app);
    KPerformanceMonitor *current = controller.data();
    if (app && connectedApp.data() != app) {
        connectedApp = app;
        if (current->parent() != app)
            adopt(current, app);
        QObject::connect(app, &QCoreApplication::aboutToQuit, current, &KPerformanceMonitor::term,
                         Qt::DirectConnection);
        QObject::connect(app, &QObject::destroyed, &endWithApplication);
    }
    return current;
}

KPerformanceMonitor *KPerformanceMonitor::create(QCoreApplication *app)
{
    if (app && app->thread() == QThread::currentThread())
        return new KPerformanceMonitor(app);
    return new KPerformanceMonitor(nullptr);
}

// Qt refuses a parent that lives in another thread, and only the thread an
// object belongs to may move it. A controller of this thread is moved to the
// application's and adopted there by its event loop; one that belongs to
// another thread (perhaps ended) stays without a parent, and the
// application's end still stops the monitor thread (endWithApplication).
void KPerformanceMonitor::adopt(KPerformanceMonitor *controller, QCoreApplication *app)
{
    if (controller->thread() != QThread::currentThread())
        return;
    if (app->thread() == QThread::currentThread()) {
        controller->setParent(app);
        return;
    }
    controller->moveToThread(app->thread());
    QPointer<KPerformanceMonitor> guard(controller);
    QPointer<QCoreApplication> parent(app);
    QMetaObject::invokeMethod(
        controller,
        [guard, parent]() noexcept {
            try {
                if (guard && parent)
                    guard->setParent(parent.data());
            } catch (...) {
            }
        },
        Qt::QueuedConnection);
}

// The start line is written on every start. The cache preparation and the
// status events call into the suite's libraries, so they run outside every
// lock, and only for a start that the lifecycle lets through: two starts at
// the same moment post the trace recorder's status and start a cache upload
// once. A refused start still posts the add-in status, as every start does.
int KPerformanceMonitor::start(const QString &commandLine)
{
    writeLog(QStringLiteral("Info"), QStringLiteral("lagscout"), QStringLiteral("Start lagscout"));
    bool prepared = false;
    const int answer = lifecycle().start(
        [&prepared] {
            prepared = true;
            if (void (*hook)() = startHook.load())
                hook();
            prepareVintraCache();
            postAddinStatusEvent();
            postTraceRecorderStatusEvent();
        },
        [&commandLine](ProcessPerformanceMonitor &thread) { return thread.startMonitoring(commandLine); });
    if (!prepared)
        postAddinStatusEvent();
    return answer;
}

void KPerformanceMonitor::stop()
{
    lifecycle().stop();
}

ProcessPerformanceMonitor *KPerformanceMonitor::monitorThreadForTesting() const
{
    return lifecycle().threadForTesting();
}

void KPerformanceMonitor::setShutdownHook(void (*hook)())
{
    shutdownHook.store(hook);
}

void KPerformanceMonitor::setStartHook(void (*hook)())
{
    startHook.store(hook);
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

// Also the quit slot: an exception here would leave QCoreApplication::exec()
// into the host's main. The lifecycle keeps a thread object whose stop
// failed, so the application's end still stops it.
void KPerformanceMonitor::term()
{
    try {
        lifecycle().term(true);
    } catch (...) {
    }
}
