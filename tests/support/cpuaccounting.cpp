/*
 * Reads processor times and the performance counter, and turns them into the bounds a measured
 * usage figure must fall in. Thread and process times are in 100 ns units, while allowedRange()
 * takes seconds, so callers divide by 1e7 first.
 */
#include "support/cpuaccounting.h"

#include <windows.h>

namespace cpuaccounting {

namespace {

quint64 value(const FILETIME &t)
{
    return (quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

} // namespace

quint64 threadTime(void *thread)
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0;
    return value(kernel) + value(user);
}

quint64 processTime(void *process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return value(kernel) + value(user);
}

qint64 counterNow()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

double counterSeconds(qint64 ticks)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return double(ticks) / double(f.QuadPart);
}

double clockStep(const std::function<quint64()> &clock)
{
    quint64 last = clock(), step = 0;
    int seen = 0;
    // counterSeconds(1) is the length of one tick, so the quotient is the ticks in 5 s: about
    // 50,000,000 at 10 MHz.
    const qint64 until = counterNow() + qint64(5.0 / counterSeconds(1));
    while (seen < 5 && counterNow() < until) {
        const quint64 now = clock();
        if (now != last) {
            if (step == 0 || now - last < step)
                step = now - last;
            last = now;
            ++seen;
        }
    }
    // A smallest step of 156250 units gives 0.015625 s; a clock that never moved gives 0.
    return double(step) / 1e7;
}

QPair<double, double> allowedRange(const Accounted &a, double inner, double readError, int processors)
{
    const double n = processors;
    // With used 1, elapsed 2.5, inner 2, one processor and no read error, high is 50 and low is
    // 100 * (1 - 0.5) / 2 = 25. inner must be above zero.
    const double high = 100.0 * (a.used + readError) / (inner * n);
    const double low = 100.0 * (a.used - n * (a.elapsed - inner) - 2 * readError) / (inner * n);
    return {qMax(0.0, low), qMin(100.0, high)};
}

} // namespace cpuaccounting
