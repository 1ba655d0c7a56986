#include "plugin/performancemonitor.h"

#include "environment/applicationtype.h"
#include "base/diagnosticlog.h"
#include "monitor/processperformancemonitor.h"
#include "plugin/monitorlifecycle.h"
#include "platform/scopedhandle.h"
#include "telemetry/vintrasdk.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

namespace {

// The platform's close-failure sink: once per process, on the closing thread.
void logCloseFailure(void *handle, unsigned long error) noexcept
{
    try {
        writeLog(QStringLiteral("Warning"), QStringLiteral("lagscout"),
                 QStringLiteral("handle 0x%1 failed to close (error %2); later failures are counted, not logged")
                     .arg(quintptr(handle), 0, 16)
                     .arg(error));
    } catch (...) {
    }
}

const int stopBoundMs = 1000;
// The longest a stopper can take (its stop bound, then the committed end's
// steps), with a margin: a start or a second stopper waits that long.
const std::chrono::milliseconds lifecycleWaitBound(stopBoundMs + ProcessPerformanceMonitor::committedStepsBoundMs
                                                   + 500);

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

std::atomic<int> keptStops{0};
std::atomic<void (*)()> shutdownHook{nullptr};
std::atomic<void (*)()> startHook{nullptr};

// The lifecycle's journal: the last transitions and waits, kept in memory
// (a debugger reads them), and a diagnostic line for every wait that took
// 100 ms or more or ran out and every object kept, written once the
// lifecycle's call has returned.
const char *eventName(LifecycleEvent event)
{
    switch (event) {
    case LifecycleEvent::Entered: return "entered";
    case LifecycleEvent::StartWaited: return "start waited";
    case LifecycleEvent::StartWaitRanOut: return "start wait ran out";
    case LifecycleEvent::StopWaited: return "stop waited";
    case LifecycleEvent::StopWaitRanOut: return "stop wait ran out";
    case LifecycleEvent::StopKept: return "stopped object kept running";
    case LifecycleEvent::StartRefusedNoApplication: return "start refused: no application object";
    case LifecycleEvent::StartStoppedWhilePreparing: return "start stopped while it prepared";
    }
    return "?";
}

const char *stateName(LifecycleState state)
{
    switch (state) {
    case LifecycleState::Idle: return "idle";
    case LifecycleState::Starting: return "starting";
    case LifecycleState::Running: return "running";
    case LifecycleState::Stopping: return "stopping";
    }
    return "?";
}

struct JournalEntry
{
    unsigned long thread;
    LifecycleEvent event;
    LifecycleState state;
    long waitedMs;
};
const int journalSize = 256;
const int pendingSize = 16;
// Its own mutex, taken after the lifecycle's and held only to copy an entry:
// the lines are written later, outside every lock (flushJournal).
std::mutex journalMutex;
JournalEntry lifecycleJournal[journalSize]; // with journalMutex
unsigned journalNext = 0;                   // with journalMutex
JournalEntry pendingLines[pendingSize];     // with journalMutex
int pendingCount = 0;                       // with journalMutex

bool worthALine(const JournalEntry &entry)
{
    return entry.event == LifecycleEvent::StopKept || entry.event == LifecycleEvent::StopWaitRanOut
        || entry.event == LifecycleEvent::StartWaitRanOut
        || ((entry.event == LifecycleEvent::StartWaited || entry.event == LifecycleEvent::StopWaited)
            && entry.waitedMs >= 100);
}

void flushJournal() noexcept
{
    try {
        JournalEntry lines[pendingSize];
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(journalMutex);
            count = pendingCount;
            std::copy(pendingLines, pendingLines + count, lines);
            pendingCount = 0;
        }
        for (int i = 0; i < count; ++i)
            writeLog(QStringLiteral("Warning"), QStringLiteral("lagscout"),
                     QStringLiteral("lifecycle: %1 (%2) after %3 ms")
                         .arg(QString::fromLatin1(eventName(lines[i].event)))
                         .arg(QString::fromLatin1(stateName(lines[i].state)))
                         .arg(lines[i].waitedMs));
    } catch (...) {
    }
}

// The thread object ends within the stop bound: the loop sees the stop at
// its next pause (pauseBetweenPasses wakes at once) and every step of a pass
// that can block looks at the stop in short slices. A sequence past its
// commit point ends the process itself: it is waited for a little longer.
bool endsWithinBound(ProcessPerformanceMonitor *owned)
{
    owned->quit();
    if (owned->wait(stopBoundMs))
        return true;
    return owned->endCommitted() && owned->wait(ProcessPerformanceMonitor::committedStepsBoundMs);
}

// What the lifecycle needs of the thread object.
struct ThreadOps
{
    ProcessPerformanceMonitor *make() { return new ProcessPerformanceMonitor; }
    bool isRunning(ProcessPerformanceMonitor &thread) { return thread.isRunning(); }
    void arm(ProcessPerformanceMonitor &thread) { thread.arm(); }
    void requestStop(ProcessPerformanceMonitor &thread) { thread.requestStop(false); }
    // A thread is never ended by force: one killed while it holds the heap,
    // the loader or the virtual-memory lock leaves the host hung. One that
    // still runs at the bound has been told to stop and ends by itself; its
    // object is kept (false) and a start answers "already running" until
    // then.
    bool shutDown(ProcessPerformanceMonitor *owned, bool clearExitRecord)
    {
        if (void (*hook)() = shutdownHook.load())
            hook();
        owned->requestStop(clearExitRecord);
        if (!endsWithinBound(owned)) {
            ++keptStops;
            owned->logWarning(QStringLiteral("monitor thread still running %1 ms after the stop: kept, it ends by itself")
                                  .arg(stopBoundMs));
            return false;
        }
        delete owned;
        return true;
    }
    void note(LifecycleEvent event, LifecycleState state, long waitedMs)
    {
        const JournalEntry entry{GetCurrentThreadId(), event, state, waitedMs};
        std::lock_guard<std::mutex> lock(journalMutex);
        lifecycleJournal[journalNext++ % journalSize] = entry;
        if (worthALine(entry) && pendingCount < pendingSize)
            pendingLines[pendingCount++] = entry;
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

// --- the application object ---------------------------------------------
// Only its own thread ever dereferences it: the library attaches to it (the
// controller made as its child, the quit connection, the end routine) on
// that thread, from the routine Qt runs in every application object's
// constructor or from the first call of an export made there. Another
// thread reads nothing of it: any way to reach it from there (a queued call
// included, which reads the receiver) could meet its destructor half way.
// Its end reaches the lifecycle through a post routine, which Qt runs at the
// start of ~QCoreApplication on the destroying thread, before the instance
// is cleared and before its children go.

std::mutex appMutex;
QCoreApplication *attachedApp = nullptr;         // with appMutex: set on its thread, cleared at its end
bool endRoutinePending = false;                  // with appMutex
bool attaching = false;                          // with appMutex: an attach is under way
QPointer<KPerformanceMonitor> appController;     // the attached application's child; its thread only

// Whether this thread is the application object's, judged without touching
// the object: the main thread's event dispatcher (the main thread object
// lives as long as the process; the dispatcher pointer is cleared in the
// application's destructor) is this thread's own. With no application object no thread is its: answered before anything of
// Qt's thread data is made here, since the first thread that gets Qt thread
// data becomes Qt's main thread, and a host worker must never become that.
bool onApplicationThread()
{
    if (!QCoreApplication::instance())
        return false;
    QAbstractEventDispatcher *main = QCoreApplication::eventDispatcher();
    return main && QAbstractEventDispatcher::instance() == main;
}

void applicationEnding() noexcept
{
    try {
        {
            std::lock_guard<std::mutex> lock(appMutex);
            attachedApp = nullptr;
            endRoutinePending = false;
        }
        lifecycle().applicationEnding();
        flushJournal();
    } catch (...) {
    }
}

// On the application object's thread only. Returns its controller, made
// with it as parent on the first call for this application object. The
// mutex is held for the bookkeeping only: making the child sends the
// application a child event, and the host's handler may call an export
// (that call, re-entering the attach, gets no controller and the exports
// act on the lifecycle all the same).
KPerformanceMonitor *attachOnApplicationThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    bool addEndRoutine = false;
    {
        std::lock_guard<std::mutex> lock(appMutex);
        if (attachedApp == app && appController)
            return appController.data();
        if (attaching)
            return nullptr;
        attaching = true;
        attachedApp = app;
        addEndRoutine = !endRoutinePending;
        endRoutinePending = true;
    }
    struct Attached
    {
        KPerformanceMonitor *controller = nullptr;
        ~Attached()
        {
            std::lock_guard<std::mutex> lock(appMutex);
            if (controller)
                appController = controller;
            attaching = false;
        }
    } attached;
    if (addEndRoutine)
        qAddPostRoutine(&applicationEnding);
    lifecycle().applicationStarted();
    KPerformanceMonitor *controller = KPerformanceMonitor::createChildOf(app);
    QObject::connect(app, &QCoreApplication::aboutToQuit, controller, &KPerformanceMonitor::term,
                     Qt::DirectConnection);
    attached.controller = controller;
    return controller;
}

// Qt runs it in every application object's constructor, on the thread that
// makes it, once the instance and its event dispatcher are set; and once at
// once, on the registering thread, when an application object exists then
// (the thread check leaves that call alone when it is another thread).
void applicationConstructed()
{
    try {
        if (onApplicationThread())
            attachOnApplicationThread();
    } catch (...) {
    }
}

void watchApplications()
{
    static const bool registered = [] {
        qAddPreRoutine(&applicationConstructed);
        return true;
    }();
    (void)registered;
}

// The face of the lifecycle for tests that ask for the controller on
// another thread: no parent, no connection, never destroyed. The exports
// never make it (they call the static operations), so a host thread that
// calls in before any application object gets no Qt object of its own.
KPerformanceMonitor *detachedController()
{
    static KPerformanceMonitor *const controller = KPerformanceMonitor::createChildOf(nullptr);
    return controller;
}

} // namespace

KPerformanceMonitor::KPerformanceMonitor(QObject *parent) : QObject(parent) {}

// Reached when the application object deletes its children: its end routine
// has already stopped the thread; one deleted otherwise stops it with the
// same bound as term() (the exit record left alone).
KPerformanceMonitor::~KPerformanceMonitor()
{
    try {
        lifecycle().term(false);
    } catch (...) {
    }
}

KPerformanceMonitor *KPerformanceMonitor::createChildOf(QCoreApplication *app)
{
    return new KPerformanceMonitor(app);
}

// On the application object's thread: that object's controller, its child,
// attached on the first call (the quit connection and the end routine). On
// any other thread: the detached controller.
KPerformanceMonitor *KPerformanceMonitor::instance()
{
    if (KPerformanceMonitor *controller = attachHere())
        return controller;
    return detachedController();
}

KPerformanceMonitor *KPerformanceMonitor::attachHere()
{
    watchApplications();
    return onApplicationThread() ? attachOnApplicationThread() : nullptr;
}

bool KPerformanceMonitor::applicationPresent()
{
    return lifecycle().applicationPresent();
}

// Steps 1 to 3 run on every start, also one that is refused, and outside
// the lifecycle's Starting state: they call into the suite's libraries
// (a cache of many stale files has taken four seconds), and a stopper must
// not wait behind them. Starting holds only the thread object, the parse,
// the settings and QThread::start.
int KPerformanceMonitor::start(const QString &commandLine)
{
    return startMonitor(commandLine);
}

// With no application object (before the first, after the end of the
// last) a start does nothing at all, as nothing could stop it. A stop that
// comes while a start runs its first steps is applied to it: it starts
// nothing.
int KPerformanceMonitor::startMonitor(const QString &commandLine)
{
    struct Flush { ~Flush() { flushJournal(); } } flush;
    return lifecycle().start(
        [] {
            writeLog(QStringLiteral("Info"), QStringLiteral("lagscout"), QStringLiteral("Start lagscout"));
            if (void (*hook)() = startHook.load())
                hook();
            prepareVintraCache();
            postAddinStatusEvent();
            postTraceRecorderStatusEvent();
        },
        [&commandLine](ProcessPerformanceMonitor &thread, const std::function<bool()> &arm) {
            return thread.startMonitoring(commandLine, arm);
        });
}

void KPerformanceMonitor::stop()
{
    stopMonitor();
}

void KPerformanceMonitor::stopMonitor()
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
    return hostMessage(message, callback);
}

int KPerformanceMonitor::hostMessage(const QString &message, HostMessageCallback *callback)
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
    // "Do" message, so the monitor thread must be gone before that: while
    // it still runs (it did not end within its bound and was kept) the
    // message is not taken and done() is not called, and the host may ask
    // again.
    if (transfer && !stopForTransfer())
        return messageNotTaken;
    answerHost(callback);
    return messageTaken;
}

int KPerformanceMonitor::keptStopCount()
{
    return keptStops.load();
}

bool KPerformanceMonitor::stopForTransfer()
{
    try {
        const bool stopped = lifecycle().term(true);
        flushJournal();
        return stopped;
    } catch (...) {
        return false;
    }
}

// Also the quit slot: an exception here would leave QCoreApplication::exec()
// into the host's main. The quit cannot answer: a thread that did not end
// within its bound is kept (told to stop, it ends by itself), and the
// application's end routine tries again.
void KPerformanceMonitor::term()
{
    try {
        lifecycle().term(true);
        flushJournal();
    } catch (...) {
    }
}

void KPerformanceMonitor::logFailedHandleCloses() noexcept
{
    setCloseFailureSink(&logCloseFailure);
}

