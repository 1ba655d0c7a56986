// The lock and condition the pause between passes waits on, on the
// system's own slim reader/writer lock and condition variable. Under Wine
// a wait on these makes no server request and costs one context switch per
// ordinary pass, where a QMutex with a QWaitCondition costs three server
// round trips per wait; the idle monitor's pass is almost all pause.
// Neither type needs set-up or tear-down: both start as one null word.
#pragma once

#include <cstdint>

class KSlimLock
{
public:
    KSlimLock() = default;
    KSlimLock(const KSlimLock &) = delete;
    KSlimLock &operator=(const KSlimLock &) = delete;

    void lock();
    void unlock();

private:
    friend class KSlimCondition;
    void *m_word = nullptr; // an SRWLOCK
};

class KSlimLocker
{
public:
    explicit KSlimLocker(KSlimLock &lock) : m_lock(lock) { m_lock.lock(); }
    ~KSlimLocker() { m_lock.unlock(); }
    KSlimLocker(const KSlimLocker &) = delete;
    KSlimLocker &operator=(const KSlimLocker &) = delete;

private:
    KSlimLock &m_lock;
};

class KSlimCondition
{
public:
    KSlimCondition() = default;
    KSlimCondition(const KSlimCondition &) = delete;
    KSlimCondition &operator=(const KSlimCondition &) = delete;

    void wakeAll();
    // Waits with lock held (released during the wait, held again after)
    // for a wake or up to ms; false on a time-out or a failed wait.
    bool wait(KSlimLock &lock, uint32_t ms);

private:
    void *m_word = nullptr; // a CONDITION_VARIABLE
};

// Microseconds of the performance counter: the pause's deadline clock.
int64_t pauseClockMicroseconds();
