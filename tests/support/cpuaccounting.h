// The system's own accounting of processor time, for tests that judge a
// usage figure of the monitor against it over the same window instead of
// assuming what share of the machine a busy thread gets.
#pragma once

#include <QPair>
#include <QtGlobal>

#include <functional>

namespace cpuaccounting {

quint64 threadTime(void *thread);   // kernel+user, 100 ns units; 0 when unreadable
quint64 processTime(void *process); // kernel+user of all its threads, 100 ns units
qint64 counterNow();
double counterSeconds(qint64 ticks);

// The smallest step (seconds) a processor-time clock takes, watched while
// the calling thread spins until it has seen five steps or 5 s passed. A
// step seen across a wait is a multiple of the true one, which only makes
// a bound built on it wider.
double clockStep(const std::function<quint64()> &clock);

// Processor time accounted over an outer window that holds the reader's
// own window, which lasted at least `inner` s. The reader's figure, in
// percent of `processors` processors, then lies in the returned range:
// its time can only be the outer window's or less (each difference of two
// clock readings off by less than `readError` s), and more than that less
// what all processors could do outside its window.
struct Accounted {
    double used = 0;    // seconds of processor time over the outer window
    double elapsed = 0; // seconds of the outer window
};
QPair<double, double> allowedRange(const Accounted &a, double inner, double readError, int processors = 1);

} // namespace cpuaccounting
