#include "monitor/eventloopstamp.h"

uint32_t stallSince(uint32_t lastStamp, uint32_t now)
{
    return now - lastStamp;
}

bool recoveryLength(const KStallGap &gap, bool holding, uint32_t hangStart, uint32_t &length)
{
    // Only the gap that began at the hang's start is the hang: any other
    // one is an idle gap after it, or the end is still to come.
    if (!holding || !gap.valid || gap.start != hangStart)
        return false;
    length = gap.length();
    return true;
}

void KStallMeter::hangFound()
{
    if (!m_enabled || !m_stamp.hasStamp())
        return;
    m_hangStart = m_stamp.holdFromLast();
    m_holding = true;
}

void KStallMeter::hangEnded()
{
    if (!m_holding)
        return;
    m_holding = false;
    m_stamp.releaseHold();
}

bool KStallMeter::figure(ResponseType type, uint32_t now, uint32_t &stallMs) const
{
    if (!m_enabled || !m_stamp.hasStamp())
        return false;
    if (type == ResponseRecovered)
        return recoveryLength(m_stamp.gap(), m_holding, m_hangStart, stallMs);
    stallMs = stallSince(m_stamp.last(), now);
    return true;
}
