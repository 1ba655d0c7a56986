#include "stack/stackcapture.h"

#include <cstring>
#include <string>

bool StackCopyReader::readWord(uint32_t address, uint32_t &word) const
{
    if (address < m_origin)
        return false;
    const uint64_t offset = uint64_t(address) - m_origin;
    if (m_size < sizeof(word) || offset > m_size - sizeof(word))
        return false;
    std::memcpy(&word, m_bytes + offset, sizeof(word));
    return true;
}

bool walkFramePointers(const KStoppedThread &thread, uint32_t stackBase, uint32_t stackLimit, int maxFrames,
                       KCallStackSample &sample)
{
    if (!thread.contextRead) {
        sample.errorInfo = "GetThreadContext:" + std::to_string(thread.contextError);
        return false;
    }
    const StackWordReader *reader = thread.stack;
    // A base below 4 leaves no room for a frame; wrapping it round would
    // open the whole address space to the walk.
    const uint32_t upper = stackBase >= 4 ? stackBase - 4 : 0;
    uint32_t fp = thread.framePointer;
    for (int steps = 0; fp != 0 && steps < maxFrames && fp > stackLimit && fp < upper; ++steps) {
        uint32_t next = 0;
        if (!reader || !reader->readWord(fp, next))
            return false;
        // A chain must climb strictly towards the base; anything else is a
        // frame of code built without frame pointers, or garbage.
        if (next != 0 && next <= fp)
            break;
        uint32_t ret = 0;
        if (!reader->readWord(fp + 4, ret))
            return false;
        if (ret != 0)
            sample.rawFrames.push_back(ret);
        fp = next;
    }
    return true;
}
