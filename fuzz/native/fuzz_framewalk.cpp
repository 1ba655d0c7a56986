// The saved-frame-pointer walk over random stack contents, with random frame
// pointer, stack base and limit, through the reader over a stack copy.
#include "fakes/fuzzcheck.h"

#include "stack/stackcapture.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>

namespace {

// Counts the reads and checks each one against the copy.
class CheckedReader : public StackWordReader
{
public:
    CheckedReader(uint32_t origin, const unsigned char *bytes, size_t size)
        : m_inner(origin, bytes, size), m_origin(origin), m_size(size) {}
    bool readWord(uint32_t address, uint32_t &word) const override
    {
        const bool ok = m_inner.readWord(address, word);
        const bool inside = address >= m_origin && m_size >= 4 && uint64_t(address) - m_origin <= m_size - 4;
        FUZZ_CHECK(ok == inside);
        ++reads;
        return ok;
    }
    mutable int reads = 0;

private:
    StackCopyReader m_inner;
    uint32_t m_origin;
    size_t m_size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const uint32_t origin = in.ConsumeIntegral<uint32_t>();
    const bool near = in.ConsumeBool();
    const uint32_t fp = near ? origin + in.ConsumeIntegralInRange<uint32_t>(0, 4096) : in.ConsumeIntegral<uint32_t>();
    const uint32_t base = near ? origin + in.ConsumeIntegralInRange<uint32_t>(0, 8192) : in.ConsumeIntegral<uint32_t>();
    const uint32_t limit = near ? origin - in.ConsumeIntegralInRange<uint32_t>(0, 64) : in.ConsumeIntegral<uint32_t>();
    const int maxFrames = in.ConsumeIntegralInRange<int>(-1, 300);
    const std::vector<unsigned char> bytes = in.ConsumeRemainingBytes<unsigned char>();
    // Exactly the copy's size on the heap, so a read past it is reported.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());

    CheckedReader reader(origin, copy.get(), bytes.size());
    KCallStackSample sample;
    const bool ok = walkFramePointers(KStoppedThread::at(fp, reader), base, limit, maxFrames, sample);
    const std::vector<uint64_t> &frames = sample.rawFrames;
    FUZZ_CHECK(sample.errorInfo.empty() && sample.state == Empty);
    FUZZ_CHECK(int(frames.size()) <= (maxFrames > 0 ? maxFrames : 0));
    FUZZ_CHECK(reader.reads <= 2 * (maxFrames > 0 ? maxFrames : 0));
    for (uint64_t ret : frames)
        FUZZ_CHECK(ret != 0 && ret <= 0xFFFFFFFFu);
    // A start outside (limit, base - 4) collects nothing and succeeds.
    const uint32_t upper = base >= 4 ? base - 4 : 0;
    if (fp == 0 || fp <= limit || fp >= upper)
        FUZZ_CHECK(ok && frames.empty() && reader.reads == 0);
    return 0;
}
