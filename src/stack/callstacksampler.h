// The stack sampler the monitor thread keeps for high-frequency hang
// detection: capture, attribution, filtering to the suite's own modules and
// comparison of two captures one pass apart. Monitor thread only.
#pragma once

#include "stack/callstacksample.h"
#include "stack/moduletable.h"

#include <QString>

class KCallStackFilter
{
public:
    // Keeps the frames inside the suite's installation or home directory.
    bool apply(KCallStackSample &sample);

    QString installDir;
    QString homeDir;
};

class KCallStackComparer
{
public:
    bool sameStack(const KCallStackSample &previous, const KCallStackSample &current, uint32_t tolerance) const;
};

class KCallStackSampler
{
public:
    // Suspends threadId, captures up to 50 frames into sample, resumes it.
    bool captureThreadStack(uint32_t threadId, KCallStackSample &sample);

    // Resolves and filters both samples in place and compares them.
    bool compareAndRecord(KCallStackSample &previous, KCallStackSample &current, uint32_t tolerance);

    KCallStackSample lastMatch() const { return m_lastMatch; }

    KCallStackFilter filter;
    KCallStackComparer comparer;
    KModuleTable modules;

private:
    KCallStackSample m_lastMatch;
};
