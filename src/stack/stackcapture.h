// The saved-frame-pointer walk over a captured stack, as plain logic: it
// reads 32-bit words through a StackWordReader and never touches the thread
// or the platform, so crafted stacks can drive it in tests.
//
// Failure result: walkFramePointers() returns false with errorInfo
// "GetThreadContext:<code>" when the context could not be read, and false
// with errorInfo unchanged when a stack word cannot be read; the return
// addresses collected before that stay in rawFrames.
#pragma once

#include "stack/callstacksample.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class StackWordReader
{
public:
    virtual ~StackWordReader() = default;
    // The 32-bit word at address; false when it is not readable.
    virtual bool readWord(uint32_t address, uint32_t &word) const = 0;
};

// Reads words from a copy of the stack bytes that lay at [origin, origin +
// size) in the thread's address space. Words reaching outside the copy are
// unreadable.
class StackCopyReader : public StackWordReader
{
public:
    StackCopyReader(uint32_t origin, const unsigned char *bytes, size_t size)
        : m_origin(origin), m_bytes(bytes), m_size(size) {}
    bool readWord(uint32_t address, uint32_t &word) const override;

private:
    uint32_t m_origin;
    const unsigned char *m_bytes;
    size_t m_size;
};

// The thread as the walk sees it: what its processor context held at the
// moment it was stopped, and its stack words. The context is read and the
// stack copied while the thread is suspended; the walk runs after it was
// resumed, so nothing it does (appending, building an error text) can wait
// for a lock the stopped thread holds.
struct KStoppedThread {
    bool contextRead = false;
    uint32_t contextError = 0; // GetLastError() of the failed context read
    uint32_t framePointer = 0; // the context's Ebp
    const StackWordReader *stack = nullptr;

    static KStoppedThread at(uint32_t framePointer, const StackWordReader &stack)
    {
        KStoppedThread thread;
        thread.contextRead = true;
        thread.framePointer = framePointer;
        thread.stack = &stack;
        return thread;
    }
};

// Follows the chain from the thread's frame pointer while it stays strictly
// inside (stackLimit, stackBase - 4) and climbs towards the base, appending
// each non-zero return address (widened to 64 bits) to sample.rawFrames; at
// most maxFrames steps. A start outside the range collects nothing and is
// still a success. Does not change sample.state.
bool walkFramePointers(const KStoppedThread &thread, uint32_t stackBase, uint32_t stackLimit, int maxFrames,
                       KCallStackSample &sample);
