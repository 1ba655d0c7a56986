// The saved-frame-pointer walk over a captured stack, as plain logic: it
// reads 32-bit words through a StackWordReader and never touches the thread
// or the platform, so crafted stacks can drive it in tests.
//
// Failure result: walkFrameChain() returns false when a word cannot be read;
// the return addresses collected before that stay in rawFrames.
#pragma once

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

// Follows the chain from framePointer while it stays strictly inside
// (stackLimit, stackBase - 4) and climbs towards the base, appending each
// non-zero return address (widened to 64 bits) to rawFrames; at most
// maxFrames steps. A start outside the range collects nothing and is still
// a success.
bool walkFrameChain(uint32_t framePointer, uint32_t stackBase, uint32_t stackLimit, int maxFrames,
                    const StackWordReader &reader, std::vector<uint64_t> &rawFrames);
