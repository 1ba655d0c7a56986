// The arithmetic behind the processor-usage and memory metrics, over plain
// values so it can be checked without the system's clocks. Percentages are
// integers rounded down at every division, as the metrics promise.
#pragma once

#include <QtGlobal>

// Kernel plus user time (100-nanosecond units) in microseconds.
qint64 cpuTimeMicroseconds(quint64 kernel100ns, quint64 user100ns);

// A performance-counter span in microseconds; 0 when frequency is not
// positive. Exact for any span: a counter read since the machine started,
// multiplied by a million first, would overflow 64 bits after a few weeks.
qint64 elapsedMicroseconds(qint64 counterDelta, qint64 frequency);

// Percent of all processors: (cpu × 100 / elapsed) / processors, limited to
// 100; 0 when elapsed or processors is 0.
quint32 processUsagePercent(qint64 cpuMicroseconds, qint64 elapsedMicroseconds, qint32 processors);

// Percent of one processor for a thread, limited to 100; a negative delta
// counts as 0, and so does a span of 0.
quint64 threadUsagePercent(qint64 deltaMicroseconds, qint64 elapsedMicroseconds);

// Bytes in MiB, rounded down.
quint32 megabytesOf(quint64 bytes);

// Processors set in an affinity mask.
qint32 activeProcessorCount(quint64 mask);
