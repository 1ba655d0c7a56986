#include "stack/callstacksampler.h"

#include "settings/monitorsettings.h"

namespace {

// Read once per process; every filter uses the same answer.
const InstallDirectories &processDirectories()
{
    static const InstallDirectories dirs = installDirectories();
    return dirs;
}

// The entry rule of both filter calls, before any directory is needed: an
// already filtered sample passes, and one whose frames and raw frames differ
// in number is emptied and fails (result). False when the sample still
// needs the filter.
bool settledBeforeFiltering(KCallStackSample &sample, bool &result)
{
    if (sample.state == Filtered) {
        result = true;
        return true;
    }
    if (sample.frames.size() != sample.rawFrames.size()) {
        sample.state = Empty;
        result = false;
        return true;
    }
    return false;
}

} // namespace

bool KCallStackFilter::apply(KCallStackSample &sample)
{
    bool settled = false;
    if (settledBeforeFiltering(sample, settled))
        return settled;
    if (!m_fixed) {
        const InstallDirectories &dirs = processDirectories();
        if (!dirs.valid)
            return false;
        installDir = dirs.installDir;
        homeDir = dirs.homeDir;
    }
    return applyWith(sample, installDir, homeDir);
}

void KCallStackFilter::setDirectories(const QString &install, const QString &home)
{
    installDir = install;
    homeDir = home;
    m_fixed = true;
}

bool KCallStackFilter::applyWith(KCallStackSample &sample, const QString &installDir, const QString &homeDir)
{
    bool settled = false;
    if (settledBeforeFiltering(sample, settled))
        return settled;
    if (installDir.isEmpty() || homeDir.isEmpty())
        return false;
    std::vector<StackFrame> kept;
    kept.reserve(sample.frames.size());
    for (StackFrame &frame : sample.frames) {
        const QString path = QString::fromStdString(frame.modulePath);
        if (path.indexOf(installDir, 0, Qt::CaseInsensitive) != -1
            || path.indexOf(homeDir, 0, Qt::CaseInsensitive) != -1)
            kept.push_back(std::move(frame));
    }
    sample.frames = std::move(kept);
    sample.state = Filtered;
    return true;
}

bool KCallStackComparer::sameStack(const KCallStackSample &previous, const KCallStackSample &current,
                                   uint32_t tolerance) const
{
    if (previous.state != Filtered || current.state != Filtered)
        return false;
    const std::vector<StackFrame> &p = previous.frames;
    const std::vector<StackFrame> &c = current.frames;
    if (p.empty() || c.empty())
        return false;

    size_t i = 0, j = 0;
    bool aligned = false;
    // The current stack may have gone deeper (skip its innermost frames)...
    for (size_t k = 0; k <= tolerance && k < c.size(); ++k) {
        if (c[k].offset == p[0].offset) {
            i = k;
            aligned = true;
            break;
        }
    }
    // ...or come back up (skip the previous one's).
    for (size_t k = 0; !aligned && k <= tolerance && k < p.size(); ++k) {
        if (p[k].offset == c[0].offset) {
            j = k;
            aligned = true;
        }
    }
    if (!aligned)
        return false;
    for (; j < p.size() && i < c.size(); ++j, ++i) {
        if (p[j].offset != c[i].offset)
            return false;
    }
    return true;
}

bool KCallStackSampler::captureThreadStack(uint32_t threadId, KCallStackSample &sample)
{
    return modules.captureStack(threadId, maxCapturedFrames, sample);
}

bool KCallStackSampler::compareAndRecord(KCallStackSample &previous, KCallStackSample &current,
                                         uint32_t tolerance)
{
    bool mayRefresh = true; // one refresh for both samples together
    if (!modules.resolve(previous, mayRefresh) || !modules.resolve(current, mayRefresh))
        return false;
    if (current.state == Resolved)
        m_lastMatch = current;
    if (!filter.apply(previous) || !filter.apply(current))
        return false;
    if (!comparer.sameStack(previous, current, tolerance))
        return false;
    modules.collectImages(m_lastMatch);
    return true;
}
