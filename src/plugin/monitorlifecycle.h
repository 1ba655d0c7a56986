// The controller's lifecycle: who may touch the monitor thread object at any
// moment, and whether an application object is there to run monitoring in,
// held as one state under one mutex with one condition.
//
//   Idle      no thread object.
//   Starting  one start owns the thread object (made when there was none):
//             the parse, the settings and QThread::start, nothing slower.
//             The start's log line, cache preparation and status events run
//             before it, outside every state, on every start.
//   Running   a thread object exists: its loop runs, or has ended after a
//             stop and the object waits to be started again, or it was
//             asked to stop and did not end within the bound (kept: it ends
//             by itself, and a start answers "already running" until then).
//   Stopping  one stopper has detached the thread object and ends it
//             outside the lock (never by force).
//
//   Idle/Running --start--> Starting --start returned--> Running
//   Running --term/application's end--> Stopping --object gone--> Idle
//                                                --still running, kept--> Running
//
// Beside the state, whether an application object is present: set when the
// library attaches to one (on that object's own thread), cleared at the start
// of its destruction. A start while none is present starts nothing
// (noApplication), so nothing is left running after the application's end,
// as before the first application object.
//
// Every transition is made in transition(); every wait and every transition
// is reported to Ops::note (the journal that makes a stall visible). A start
// that finds Stopping waits for it (bounded); on time-out, or when it finds
// Starting or a running loop, it answers "already running" and starts
// nothing. A stopper (term) that finds Starting or Stopping waits (bounded)
// until neither holds and then stops what it finds. Starting holds only the
// short part of a start, so a stopper waits a start out instead of giving
// up; if it still runs out, the stop is remembered and applied by the start,
// and term answers false. term answers true only when no monitor thread runs
// any more: a "Do" message is answered as handled only then.
//
// A stop (StopMonitoring, term, the application's end) that arrives during
// a start is applied before the loop's first pass. Each stop is counted; a
// start takes the count at its beginning. One still in its first steps when
// a stop came starts nothing. In Starting, the start arms the thread object
// (sets its running flag) through arm(), under the lifecycle mutex, just
// before QThread::start: a stop before that makes arm() refuse (nothing is
// started); a stop after it clears the flag of the armed object directly,
// and the loop checks the flag before its first pass.
//
// Pure C++ on the standard library's mutex and condition (no Qt, no system
// headers), so the same unit builds natively under ThreadSanitizer with a
// fake thread object. The thread object's operations come from Ops:
//   Thread *make()                               a new thread object (may throw)
//   bool isRunning(Thread &)                     its loop runs
//   void arm(Thread &)                           sets its running flag
//   void requestStop(Thread &)                   clears its running flag, returns at once
//   bool shutDown(Thread *, bool clearExitRecord) stops it (bounded, never by
//                                                force) and destroys it; false
//                                                when it still runs and was kept
//   void note(LifecycleEvent, LifecycleState, long waitedMs)  the journal
// isRunning, arm, requestStop and note run with the lifecycle mutex held and
// must take only the thread object's own locks (the lifecycle mutex comes
// first); make, the start itself and shutDown run outside it.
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

// What the journal hears: each transition (with the state entered), each
// wait a start or a stopper enters and how it ended (with the state waited
// on and how long it took).
enum class LifecycleEvent {
    Entered,           // a transition into the state given
    StartWaited,       // a start waited for a stop; it ended
    StartWaitRanOut,   // ... and the bound ran out
    StopWaited,        // a stopper waited for a start or another stopper
    StopWaitRanOut,    // ... and the bound ran out: stop remembered, term false
    StopKept,          // the stopper's object did not end within its bound
    StartRefusedNoApplication,
    StartStoppedWhilePreparing, // a stop came during the start's first steps: nothing started
};

template <class Thread, class Ops>
class KMonitorLifecycle
{
public:
    // start()'s answers. started is also the answer of a start that a stop
    // met while it prepared (started and stopped before the first pass);
    // startOn's own answers (the thread object's) pass through unchanged.
    static const int started = 0;
    static const int alreadyRunning = 2;
    // No application object to run monitoring in (before the first one, or
    // after the end of the last): nothing started.
    static const int noApplication = 3;

    KMonitorLifecycle(Ops &ops, std::chrono::milliseconds waitBound) : m_ops(ops), m_waitBound(waitBound) {}
    KMonitorLifecycle(const KMonitorLifecycle &) = delete;
    KMonitorLifecycle &operator=(const KMonitorLifecycle &) = delete;

    // prepare() is the start's first steps (log line, cache, status
    // events), run outside every state on every start that finds an
    // application object. startOn(Thread &, Arm arm) starts the thread
    // object and gives the answer; it calls arm() right before
    // QThread::start, and starts nothing when arm() answers false (a stop
    // came during the start). Refused starts answer alreadyRunning or
    // noApplication; one whose stop came while it prepared answers started and
    // starts nothing.
    template <class Prepare, class StartOn>
    int start(Prepare prepare, StartOn startOn)
    {
        unsigned long stopsBefore = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_applicationPresent) {
                m_ops.note(LifecycleEvent::StartRefusedNoApplication, m_state, 0);
                return noApplication;
            }
            stopsBefore = m_stops;
        }
        prepare();
        Thread *owned = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_state == LifecycleState::Stopping) {
                const auto began = std::chrono::steady_clock::now();
                const bool ended = waitWhile(lock, [this] { return m_state == LifecycleState::Stopping; });
                m_ops.note(ended ? LifecycleEvent::StartWaited : LifecycleEvent::StartWaitRanOut, m_state,
                           sinceMs(began));
                if (!ended)
                    return alreadyRunning;
            }
            if (!m_applicationPresent)
                return noApplication;
            if (m_state == LifecycleState::Starting || (m_thread && m_ops.isRunning(*m_thread)))
                return alreadyRunning;
            if (m_stops != stopsBefore) {
                // A stop came while this start prepared: it is applied by not
                // starting (started and stopped before the first pass).
                m_ops.note(LifecycleEvent::StartStoppedWhilePreparing, m_state, 0);
                return started;
            }
            owned = m_thread;
            m_thread = nullptr;
            m_startStops = stopsBefore;
            transition(LifecycleState::Starting);
        }
        int answer = alreadyRunning;
        try {
            if (!owned)
                owned = m_ops.make();
            Thread *const armed = owned;
            answer = startOn(*owned, [this, armed]() -> bool {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stops != m_startStops)
                    return false;
                m_ops.arm(*armed);
                m_armed = armed;
                return true;
            });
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
        stopLocked();
    }

    // term() and the application's end: stops and destroys the thread
    // object. True when no monitor thread runs any more; false when it still
    // runs: its object did not end within the bound and was kept, or the
    // bounded wait for a start or another stopper ran out (the stop is then
    // remembered: the start applies it, and the other stopper was ending it).
    bool term(bool clearExitRecord)
    {
        Thread *owned = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_stops; // a start still preparing starts nothing
            if (m_state == LifecycleState::Starting || m_state == LifecycleState::Stopping) {
                const auto began = std::chrono::steady_clock::now();
                const bool ended = waitWhile(lock, [this] {
                    return m_state == LifecycleState::Starting || m_state == LifecycleState::Stopping;
                });
                m_ops.note(ended ? LifecycleEvent::StopWaited : LifecycleEvent::StopWaitRanOut, m_state,
                           sinceMs(began));
                if (!ended) {
                    stopLocked();
                    return false;
                }
            }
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
        if (!gone)
            m_ops.note(LifecycleEvent::StopKept, m_state, 0);
        transition(m_thread ? LifecycleState::Running : LifecycleState::Idle);
        return gone || !m_ops.isRunning(*owned);
    }

    // An application object is there (set on its own thread when the
    // library attaches to it).
    void applicationStarted()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_applicationPresent = true;
    }

    // The application object is being destroyed: no start from now on
    // until the next one is there, then the monitor thread is stopped as by
    // term() (the exit record left alone). Same answer as term().
    bool applicationEnding()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_applicationPresent = false;
        }
        return term(false);
    }

    LifecycleState state() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

    bool applicationPresent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_applicationPresent;
    }

    // The thread object while Running or Idle (null otherwise): for tests.
    Thread *threadForTesting() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_thread;
    }

private:
    // With m_mutex held: a stop during Starting reaches the armed object at
    // once, or is remembered until the start arms or ends.
    void stopLocked()
    {
        ++m_stops;
        if (m_state == LifecycleState::Starting) {
            if (m_armed)
                m_ops.requestStop(*m_armed);
        } else if (m_state == LifecycleState::Running && m_ops.isRunning(*m_thread)) {
            m_ops.requestStop(*m_thread);
        }
    }

    void endStart(Thread *owned)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_thread = owned;
        m_armed = nullptr;
        if (m_stops != m_startStops && owned && m_ops.isRunning(*owned))
            m_ops.requestStop(*owned);
        transition(owned ? LifecycleState::Running : LifecycleState::Idle);
    }

    // With m_mutex held. Wakes every waiter whenever Starting or Stopping
    // ends.
    void transition(LifecycleState next)
    {
        const bool wake = m_state == LifecycleState::Starting || m_state == LifecycleState::Stopping;
        m_state = next;
        m_ops.note(LifecycleEvent::Entered, next, 0);
        if (wake)
            m_changed.notify_all();
    }

    // Waits while busy() holds, at most m_waitBound; false on time-out.
    template <class Busy>
    bool waitWhile(std::unique_lock<std::mutex> &lock, Busy busy)
    {
        return m_changed.wait_for(lock, m_waitBound, [&] { return !busy(); });
    }

    static long sinceMs(std::chrono::steady_clock::time_point began)
    {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                        .count());
    }

    Ops &m_ops;
    const std::chrono::milliseconds m_waitBound;
    mutable std::mutex m_mutex LAGSCOUT_ACQUIRED_BEFORE(ProcessPerformanceMonitor::stopMutex);
    std::condition_variable m_changed;                           // with m_mutex
    LifecycleState m_state LAGSCOUT_GUARDED_BY(m_mutex) = LifecycleState::Idle;
    Thread *m_thread LAGSCOUT_GUARDED_BY(m_mutex) = nullptr;     // owned; null while Starting/Stopping
    Thread *m_armed LAGSCOUT_GUARDED_BY(m_mutex) = nullptr;      // during Starting, once armed
    // Every stop and term counts here; a start remembers the count at its
    // beginning, and one that came since is applied to it.
    unsigned long m_stops LAGSCOUT_GUARDED_BY(m_mutex) = 0;
    unsigned long m_startStops LAGSCOUT_GUARDED_BY(m_mutex) = 0; // the Starting start's count

    bool m_applicationPresent LAGSCOUT_GUARDED_BY(m_mutex) = false;
};
