#include "monitor/passpause.h"

#include <windows.h>

static_assert(sizeof(SRWLOCK) == sizeof(void *), "an SRWLOCK is one pointer-sized word");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void *), "a CONDITION_VARIABLE is one pointer-sized word");

void KSlimLock::lock()
{
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_word));
}

void KSlimLock::unlock()
{
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_word));
}

void KSlimCondition::wakeAll()
{
    WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&m_word));
}

bool KSlimCondition::wait(KSlimLock &lock, uint32_t ms)
{
    return SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&m_word),
                                     reinterpret_cast<PSRWLOCK>(&lock.m_word), DWORD(ms), 0)
        != FALSE;
}

int64_t pauseClockMicroseconds()
{
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? int64_t(f.QuadPart) : int64_t(1);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Split so that the product cannot overflow on a machine up for years.
    const int64_t whole = c.QuadPart / frequency, part = c.QuadPart % frequency;
    return whole * 1000000 + part * 1000000 / frequency;
}
