// The controller's lifecycle: who may touch the monitor thread object at any
// moment, held as one state under one mutex with one condition.
//
//   Idle      no thread object.
//   Starting  one start owns the thread object (made when there was none)
//             and starts it outside the lock.
//   Running   a thread object exists: its loop runs, or has ended after a
//             stop and the object waits to be started again.
//   Stopping  one stopper has detached the thread object and ends it
//             outside the lock.
//
//   Idle/Running --start--> Starting --start returned--> Running
//   Running --term/destroy--> Stopping --object gone--> Idle
//                                      --object still running, kept--> Running
//
// Every transition is made in transition(). A start that finds Stopping
// waits for it (bounded); on time-out, or when it finds Starting or a running
// loop, it answers "already running" and starts nothing. A stopper that
// finds Starting or Stopping waits (bounded) until neither holds and then
// stops what it finds. So there is never a second thread object while
// another one lives, and a start never runs beside the end of the previous
// object (whose loop may still read what a start replaces). StopMonitoring's
// plain stop never waits: during Starting it is remembered and applied the
// moment the start has set the thread going.
//
// Pure C++ on the standard library's mutex and condition (no Qt, no system
// headers), so the same unit builds natively under ThreadSanitizer with a
// fake thread object. The thread object's operations come from Ops:
//   Thread *make()                               a new thread object (may throw)
//   bool isRunning(Thread &)                     its loop runs
//   void requestStop(Thread &)                   clears its running flag, returns at once
//   bool shutDown(Thread *, bool clearExitRecord) stops it (bounded) and destroys
//                                                it; false when it still runs
//                                                and was kept
// isRunning and requestStop run with the lifecycle mutex held and must take
// only the thread object's own locks (the lifecycle mutex comes first);
// make, the start itself and shutDown run outside it.
//
// Any thread may call any operation at any moment. Nothing leaves by
// exception except what make() or the start throws, after the state has
// been put back.
#pragma once

#include "base/threadannotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

enum class LifecycleState { Idle, Starting, Running, Stopping };

template <class Thread, class Ops>
class KMonitorLifecycle
{
public:
    static const int alreadyRunning = 2;

    KMonitorLifecycle(Ops &ops, std::chrono::milliseconds waitBound) : m_ops(ops), m_waitBound(waitBound) {}
    KMonitorLifecycle(const KMonitorLifecycle &) = delete;
    KMonitorLifecycle &operator=(const KMonitorLifecycle &) = delete;

    // prepare() runs once for a start that is not refused, before the start
    // itself (the once-per-start work); startOn(Thread &) gives the answer.
    // Refused starts answer alreadyRunning and run neither.
    template <class Prepare, class StartOn>
    int start(Prepare prepare, StartOn startOn)
    {
        Thread *owned = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!waitWhile(lock, [this] { return m_state == LifecycleState::Stopping; }))
                return alreadyRunning;
            if (m_state == LifecycleState::Starting || (m_thread && m_ops.isRunning(*m_thread)))
                return alreadyRunning;
            owned = m_thread;
            m_thread = nullptr;
            transition(LifecycleState::Starting);
        }
        int answer = alreadyRunning;
        try {
            prepare();
            if (!owned)
                owned = m_ops.make();
            answer = startOn(*owned);
        } catch (...) {
            endStart(owned);
            throw;
        }
        endStart(owned);
        return answer;
    }

    // StopMonitoring: asks a running loop to stop; returns at once.
    void stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == LifecycleState::Starting)
            m_stopPending = true;
        else if (m_state == LifecycleState::Running && m_ops.isRunning(*m_thread))
            m_ops.requestStop(*m_thread);
    }

    // term() and the controller's end: stops and destroys the thread
    // object. Returns false when the bounded wait for a start or another
    // stopper ran out and nothing was done.
    bool term(bool clearExitRecord)
    {
        Thread *owned = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!waitWhile(lock, [this] {
                    return m_state == LifecycleState::Starting || m_state == LifecycleState::Stopping;
                }))
                return false;
            if (m_state == LifecycleState::Idle)
                return true;
            owned = m_thread;
            m_thread = nullptr;
            transition(LifecycleState::Stopping);
        }
        bool gone = false;
        try {
            gone = m_ops.shutDown(owned, clearExitRecord);
        } catch (...) {
            // The object was not destroyed: it stays the one thread object,
            // so a later stop still ends it.
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_thread = gone ? nullptr : owned;
        transition(m_thread ? LifecycleState::Running : LifecycleState::Idle);
        return true;
    }

    LifecycleState state() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

    // The thread object while Running or Idle (null otherwise): for tests.
    Thread *threadForTesting() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_thread;
    }

private:
    void endStart(Thread *owned)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_thread = owned;
        if (m_stopPending && owned && m_ops.isRunning(*owned))
            m_ops.requestStop(*owned);
        transition(owned ? LifecycleState::Running : LifecycleState::Idle);
    }

    // With m_mutex held. Clears the remembered stop when a start begins or
    // ends, and wakes every waiter whenever Starting or Stopping ends.
    void transition(LifecycleState next)
    {
        if (next == LifecycleState::Starting || m_state == LifecycleState::Starting)
            m_stopPending = false;
        const bool wake = m_state == LifecycleState::Starting || m_state == LifecycleState::Stopping;
        m_state = next;
        if (wake)
            m_changed.notify_all();
    }

    // Waits while busy() holds, at most m_waitBound; false on time-out.
    template <class Busy>
    bool waitWhile(std::unique_lock<std::mutex> &lock, Busy busy)
    {
        return m_changed.wait_for(lock, m_waitBound, [&] { return !busy(); });
    }

    Ops &m_ops;
    const std::chrono::milliseconds m_waitBound;
    mutable std::mutex m_mutex LAGSCOUT_ACQUIRED_BEFORE(ProcessPerformanceMonitor::stopMutex);
    std::condition_variable m_changed;                           // with m_mutex
    LifecycleState m_state LAGSCOUT_GUARDED_BY(m_mutex) = LifecycleState::Idle;
    Thread *m_thread LAGSCOUT_GUARDED_BY(m_mutex) = nullptr;     // owned; null while Starting/Stopping
    bool m_stopPending LAGSCOUT_GUARDED_BY(m_mutex) = false;     // a stop came during Starting
};
