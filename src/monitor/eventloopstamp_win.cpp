// The system edge of the event-loop stamp: the user-interface thread stamps
// every message it takes, one of two ways.
//
// 1. Where that thread runs a Qt event dispatcher (the host's application
//    object exists, or a Qt loop ran there), a native event filter on that
//    dispatcher, and a slot on its awake() signal. Qt's Windows dispatcher
//    passes the filters every message its own loop takes from the queue,
//    and every message its internal window receives even when a foreign
//    modal loop (a native dialog's or menu's) dispatches it, which is how
//    Qt's timers and posted events reach it there; in a GUI host Qt's window
//    procedure passes them every message to a Qt window. Its own loop,
//    though, takes its wake message (a posted event's, and so a precise or
//    short timer's, which arrives as a posted event) before the filters:
//    awake(), which the dispatcher emits at every pass of its loop and after
//    every wait, stamps those. Neither adds anything to a message's trip
//    through the system: a few instructions inside calls Qt makes anyway.
// 2. Elsewhere (a plain Win32 thread, or a start before the application
//    object exists), a WH_GETMESSAGE hook for that thread alone, which the
//    system calls on that thread every time one of its loops takes a
//    message. It sees every loop, Qt's or not, but costs every message a
//    trip through the system's hook dispatch (under Wine three requests to
//    its server each way; on Windows a kernel-to-user callback).
//
// Either procedure runs on the user-interface thread for every message: a
// check that it is armed for this thread, a tick read (GetTickCount reads
// the tick count the system keeps in the page it shares with every process;
// no system call) and the stamp's few atomic stores; the hook also calls
// CallNextHookEx, so the host's own hooks still see every message, and the
// filter always answers false, so no message is ever taken from Qt. Nothing
// in either throws, allocates or locks.
//
// The library pins itself in the process at its first export call
// (GET_MODULE_HANDLE_EX_FLAG_PIN), so the procedures' code, and the filter
// object, stay mapped as long as any dispatcher or the system may call them,
// even if the host frees the library after a stop.
#include "monitor/eventloopstamp.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>

#include <windows.h>

#include <mutex>

namespace {

// Constant-initialised: the procedures never meet a guard of a local static.
KEventLoopStamp processStamp;
std::atomic<HHOOK> installedHook{nullptr};
KStallMeter processMeter(processStamp);
// The figure of the stage being reported (monitor thread only); empty when
// the stage has none.
QString stageFigure;

LRESULT CALLBACK stampMessage(int code, WPARAM removal, LPARAM message) noexcept
{
    if (code >= 0)
        processStamp.touch(GetTickCount());
    return CallNextHookEx(nullptr, code, removal, message);
}

// A dispatcher's filter list may only be changed on that dispatcher's own
// thread: Qt neither locks it nor lets another thread at it. So:
//  - the start (on the user-interface thread) installs, or re-arms the
//    filter when the list of this thread's dispatcher still holds it;
//  - a stop on that thread removes it at once;
//  - a stop from any other thread only disarms it (one atomic store), and
//    the filter leaves the list itself at the next message that thread
//    takes (Qt's removal nulls the slot, which its loop over the filters
//    skips, so removing itself from inside the call is safe and neither
//    allocates nor locks).
// The awake() connection is made at every arming and cut by every stop or
// start, from whichever thread: Qt's connections allow that.
// State: m_armedThread is the only thing the per-message call reads; the
// record of the list that holds the filter (m_listedIn, m_listedThread) is
// written by the thread that owns that list (install, removal) and by the
// dispatcher's destruction, all atomics. A start on another thread than the
// last run's installs on its own dispatcher; the old thread's list then
// still holds a stale entry, which sees it is not armed for that thread and
// leaves at that thread's next message.
class StampFilter;
// The filter once made (at the first start that takes it); never reset.
std::atomic<StampFilter *> madeFilter{nullptr};

class StampFilter : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray &, void *, long *) override
    {
        if (m_armedThread.load(std::memory_order_acquire) == GetCurrentThreadId()) {
            processStamp.touch(GetTickCount());
            return false;
        }
        // Disarmed, or armed for another thread: leave this thread's list.
        // The dispatcher calling is this thread's; its thread data exists.
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
            dispatcher->removeNativeEventFilter(this);
            forget(dispatcher);
            m_selfRemovals.fetch_add(1, std::memory_order_relaxed);
        }
        return false;
    }

    // The starting thread, whose dispatcher is `dispatcher`. Answers
    // whether it installed (false: re-armed the entry still in the list).
    bool arm(QAbstractEventDispatcher *dispatcher)
    {
        const DWORD self = GetCurrentThreadId();
        bool installed = false;
        if (m_listedIn.load() != dispatcher || m_listedThread.load() != self) {
            if (m_watched.exchange(dispatcher) != dispatcher) {
                // A dispatcher that goes (the application object's end, a
                // thread's) takes its list with it: a later one, even at the
                // same address, must get a fresh install.
                QObject::connect(dispatcher, &QObject::destroyed, [dispatcher] { filter().dispatcherGone(dispatcher); });
            }
            dispatcher->installNativeEventFilter(this); // Qt drops any older entry of it there
            m_listedThread.store(self);
            m_listedIn.store(dispatcher);
            m_installs.fetch_add(1, std::memory_order_relaxed);
            installed = true;
        }
        m_armedThread.store(self, std::memory_order_release);
        connectWakes(dispatcher);
        return installed;
    }

    // Any thread. From then on the filter stamps nothing, and leaves its
    // list at its next call.
    void disarm() { m_armedThread.store(0, std::memory_order_release); }

    // Any thread: disarms, and on the list's own thread leaves it at once.
    void remove()
    {
        disarm();
        disconnectWakes();
        QAbstractEventDispatcher *listed = m_listedIn.load();
        if (!listed || m_listedThread.load() != GetCurrentThreadId())
            return; // not the list's thread: the filter leaves at its next message
        if (QAbstractEventDispatcher::instance() == listed) {
            listed->removeNativeEventFilter(this);
            forget(listed);
        }
    }

    // awake(): every pass of the dispatcher's loop, and after every wait.
    // Disconnected at the stop from whichever thread (Qt allows it), so it
    // needs no self-removal; a call already under way finds it disarmed.
    void stampWake() noexcept
    {
        if (m_armedThread.load(std::memory_order_acquire) == GetCurrentThreadId())
            processStamp.touch(GetTickCount());
    }
    void connectWakes(QAbstractEventDispatcher *dispatcher)
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        QObject::disconnect(m_wakes);
        m_wakes = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [] {
            if (StampFilter *made = madeFilter.load(std::memory_order_acquire))
                made->stampWake();
        });
    }
    void disconnectWakes()
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        QObject::disconnect(m_wakes);
        m_wakes = QMetaObject::Connection();
    }

    bool armed() const { return m_armedThread.load() != 0; }
    KStampFilterCounts counts() const { return {m_installs.load(), m_selfRemovals.load()}; }
    static StampFilter &filter();

private:
    void forget(QAbstractEventDispatcher *dispatcher)
    {
        m_listedIn.compare_exchange_strong(dispatcher, nullptr);
    }
    void dispatcherGone(QAbstractEventDispatcher *dispatcher)
    {
        forget(dispatcher);
        m_watched.compare_exchange_strong(dispatcher, nullptr);
    }

    std::atomic<DWORD> m_armedThread{0};
    std::atomic<QAbstractEventDispatcher *> m_listedIn{nullptr};
    std::atomic<DWORD> m_listedThread{0};
    std::atomic<QAbstractEventDispatcher *> m_watched{nullptr};
    std::atomic<uint32_t> m_installs{0};
    std::atomic<uint32_t> m_selfRemovals{0};
    // The starts' and stops' (never the user-interface thread's per-wake
    // path): which connection to cut.
    std::mutex m_wakeMutex;
    QMetaObject::Connection m_wakes;
};

// Made at the first start and never destroyed: a dispatcher may hold it for
// as long as the process lives (the library is pinned), and the base's
// destructor would reach into Qt's thread data at process exit.
StampFilter &StampFilter::filter()
{
    static StampFilter *const made = new StampFilter;
    return *made;
}

void stopHook()
{
    if (HHOOK hook = installedHook.exchange(nullptr))
        UnhookWindowsHookEx(hook);
}

} // namespace

KEventLoopStamp &processEventLoopStamp()
{
    return processStamp;
}

KStampPath eventLoopStampPath()
{
    if (installedHook.load() != nullptr)
        return KStampPath::Hook;
    StampFilter *filter = madeFilter.load();
    return filter && filter->armed() ? KStampPath::Filter : KStampPath::None;
}

bool eventLoopStampInstalled()
{
    return eventLoopStampPath() != KStampPath::None;
}

KStampFilterCounts eventLoopStampFilterCounts()
{
    StampFilter *filter = madeFilter.load();
    return filter ? filter->counts() : KStampFilterCounts{0, 0};
}

void stopEventLoopStamp()
{
    if (StampFilter *filter = madeFilter.load())
        filter->remove();
    stopHook();
}

void startEventLoopStampWith(uint32_t uiThreadId, bool enabled, bool filterAllowed)
{
    // Disarmed, not removed: a filter still in this thread's list is armed
    // again below rather than installed a second time.
    if (StampFilter *filter = madeFilter.load()) {
        filter->disarm();
        filter->disconnectWakes();
    }
    stopHook();
    // The monitor thread does not run yet: no reader, and no writer since the
    // hook is gone and the filter disarmed (on its own thread no call of it
    // can be under way: that thread is here).
    processStamp.reset();
    processMeter.begin(enabled);
    stageFigure.clear();
    if (!enabled)
        return;
    // A filter can only go on the dispatcher of the thread that runs this
    // (the monitor's start runs on the user-interface thread). Asking for it
    // has Qt adopt a thread it has not met yet, as any Qt object made there
    // would: once per start, never on the per-message path.
    QAbstractEventDispatcher *dispatcher = nullptr;
    if (filterAllowed && uiThreadId == GetCurrentThreadId())
        dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher) {
        StampFilter &filter = StampFilter::filter();
        madeFilter.store(&filter);
        filter.arm(dispatcher);
        return;
    }
    // A null module with a thread of this process: the procedure runs in
    // this process only, on that thread.
    HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, &stampMessage, nullptr, DWORD(uiThreadId));
    if (!hook)
        return; // no stamp, so no "stallms": the events stay as without it
    if (HHOOK previous = installedHook.exchange(hook))
        UnhookWindowsHookEx(previous);
}

void startEventLoopStamp(uint32_t uiThreadId, bool enabled)
{
    startEventLoopStampWith(uiThreadId, enabled, true);
}
void eventLoopHangFound()
{
    processMeter.hangFound();
}

void eventLoopHangEnded()
{
    processMeter.hangEnded();
}

bool addStallField(QMap<QString, QString> &fields, ResponseType type)
{
    uint32_t stallMs = 0;
    stageFigure.clear();
    if (!processMeter.figure(type, GetTickCount(), stallMs))
        return false;
    stageFigure = QString::number(stallMs);
    fields.insert(QStringLiteral("stallms"), stageFigure);
    return true;
}

void copyStallField(QMap<QString, QString> &fields)
{
    if (!stageFigure.isEmpty())
        fields.insert(QStringLiteral("stallms"), stageFigure);
}
