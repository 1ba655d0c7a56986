// The stack sampler the monitor thread keeps for high-frequency hang
// detection: capture, attribution, filtering to the suite's own modules and
// comparison of two captures one pass apart. Monitor thread only.
//
// Failure results: every refusal is a plain false (nothing is logged); a
// sample whose frames do not match its addresses falls back to Empty.
#pragma once

#include "stack/callstacksample.h"
#include "stack/moduletable.h"
#include "stack/stackcapture_win.h"

#include <QString>

class KCallStackFilter
{
public:
    // Keeps the frames inside the suite's installation or home directory.
    // The directories are read once per process (installDirectories()); when
    // that read is not valid every call returns false.
    bool apply(KCallStackSample &sample);

    // The same over given directories, without the process-wide read.
    static bool applyWith(KCallStackSample &sample, const QString &installDir, const QString &homeDir);

    // Makes this filter use these directories instead of the process-wide
    // read (tests, and hosts that know their directories).
    void setDirectories(const QString &install, const QString &home);

    QString installDir;
    QString homeDir;

private:
    bool m_fixed = false;
};

class KCallStackComparer
{
public:
    // True when both samples are Filtered, non-empty and, once aligned at
    // their innermost frames within tolerance frames on either side, agree
    // offset for offset up to the end of the shorter remainder.
    bool sameStack(const KCallStackSample &previous, const KCallStackSample &current, uint32_t tolerance) const;
};

class KCallStackSampler
{
public:
    // Captures up to 50 frames of threadId into sample through the module
    // table's captureStack(), which suspends the thread only for the context
    // read and the stack copy.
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
