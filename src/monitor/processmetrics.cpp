#include "monitor/processmetrics.h"

#include <bitset>

qint64 cpuTimeMicroseconds(quint64 kernel100ns, quint64 user100ns)
{
    return qint64((kernel100ns + user100ns) / 10);
}

qint64 elapsedMicroseconds(qint64 counterDelta, qint64 frequency)
{
    if (frequency <= 0)
        return 0;
    const qint64 million = 1000000;
    return counterDelta / frequency * million + counterDelta % frequency * million / frequency;
}

quint32 processUsagePercent(qint64 cpuMicroseconds, qint64 elapsedMicroseconds, qint32 processors)
{
    if (elapsedMicroseconds == 0 || processors == 0)
        return 0;
    const quint64 usage = quint64(cpuMicroseconds) * 100 / quint64(elapsedMicroseconds) / quint64(processors);
    return usage > 100 ? 100 : quint32(usage);
}

quint64 threadUsagePercent(qint64 deltaMicroseconds, qint64 elapsedMicroseconds)
{
    if (elapsedMicroseconds == 0 || deltaMicroseconds <= 0)
        return 0;
    const quint64 usage = quint64(deltaMicroseconds) * 100 / quint64(elapsedMicroseconds);
    return usage > 100 ? 100 : usage;
}

quint32 megabytesOf(quint64 bytes)
{
    return quint32(bytes >> 20);
}

qint32 activeProcessorCount(quint64 mask)
{
    return qint32(std::bitset<64>(mask).count());
}
