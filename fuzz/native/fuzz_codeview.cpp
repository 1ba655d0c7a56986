// The CodeView parse over random bytes standing for a loaded image, at
// random places in the address space, and over images whose debug record is
// well formed at random offsets.
#include "fakes/fuzzcheck.h"

#include "stack/codeview.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Feeds codeViewSignature an ImageRangeView, a buffer with the addresses of its begin and end, in
// two ways. The entry point draws 0 to 3: a 0 goes to wellFormedImage, the rest to randomImage.
// randomImage can only check what holds for whatever bytes come: a refusal, or a signature and
// path of plausible shape. wellFormedImage plants a record with putWord, low byte first, and knows
// the exact answer.
void putWord(std::vector<unsigned char> &image, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        image[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// True for an empty text too, so the caller checks the length beside it.
bool isUpperHex(const std::string &text)
{
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

void randomImage(FuzzedDataProvider &in)
{
    uint64_t begin = in.ConsumeIntegral<uint64_t>();
    if (in.ConsumeBool())
        begin &= 0xFFFFFFFFu;
    const uint64_t delta = in.ConsumeIntegralInRange<uint64_t>(0, 64);
    // The image base may differ from the view's begin: up to 64 bytes above it, or anywhere at
    // all.
    const uint64_t imageBase = in.ConsumeBool() ? begin + delta : in.ConsumeIntegral<uint64_t>();
    // The view's bytes live in a buffer of exactly the range's size, so
    // AddressSanitizer sees any read past the module's end.
    const std::vector<unsigned char> bytes = in.ConsumeRemainingBytes<unsigned char>();
    // The view's end must not wrap: with begin at UINT64_MAX - 3, three bytes still fit and four
    // are turned away.
    if (begin > UINT64_MAX - bytes.size())
        return;
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty())
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    ImageRangeView view{exact.get(), begin, begin + bytes.size()};
    // A marker that shows whether a refused image left the caller's path alone.
    std::string pdbPath = "untouched";
    const std::string sig = codeViewSignature(view, imageBase, pdbPath);
    if (sig == "UNKNOW") {
        FUZZ_CHECK(pdbPath == "untouched");
    } else {
        // Sixteen GUID bytes take 32 hex digits and a 32-bit age at most 8 more.
        FUZZ_CHECK(sig.size() >= 32 && sig.size() <= 40 && isUpperHex(sig));
        FUZZ_CHECK(pdbPath.size() <= bytes.size());
        FUZZ_CHECK(pdbPath.find('\0') == std::string::npos);
    }
}

void wellFormedImage(FuzzedDataProvider &in)
{
    const size_t size = in.ConsumeIntegralInRange<size_t>(0x400, 0x2000);
    const uint32_t nt = in.ConsumeIntegralInRange<uint32_t>(0x40, 0x100);
    // The bounds never cross: at the smallest size, 1024, and the largest nt, 256, dbg runs from
    // 504 to 971, and cv then has at least 999 to take, which is also its upper bound.
    const uint32_t dbg = in.ConsumeIntegralInRange<uint32_t>(nt + 248, uint32_t(size - 28 - 24 - 1));
    const uint32_t cv = in.ConsumeIntegralInRange<uint32_t>(dbg + 28, uint32_t(size - 24 - 1));
    unsigned char guid[16];
    for (unsigned char &b : guid)
        b = in.ConsumeIntegral<unsigned char>();
    const uint32_t age = in.ConsumeIntegral<uint32_t>();
    std::string path;
    const size_t room = size - cv - 24 - 1;
    const size_t pathLength = in.ConsumeIntegralInRange<size_t>(0, room);
    // Zero is left out because it would end the path early and fail the comparison below.
    for (size_t i = 0; i < pathLength; ++i)
        path += char(in.ConsumeIntegralInRange<int>(1, 255));

    std::vector<unsigned char> image(size);
    for (unsigned char &b : image)
        b = in.ConsumeIntegral<unsigned char>();
    // Written after the random fill, which would otherwise wipe them. The ranges drawn above keep
    // these fields from overlapping, so no write damages an earlier one.
    putWord(image, 0x3C, nt);
    putWord(image, nt + 168, dbg);
    putWord(image, dbg + 12, 2);
    putWord(image, dbg + 16, uint32_t(24 + path.size() + 1));
    putWord(image, dbg + 20, cv);
    putWord(image, cv, 0x53445352);
    std::memcpy(&image[cv + 4], guid, 16);
    putWord(image, cv + 20, age);
    std::memcpy(&image[cv + 24], path.data(), path.size());
    image[cv + 24 + path.size()] = 0;

    const uint64_t base = in.ConsumeIntegralInRange<uint64_t>(0, uint64_t(1) << 40);
    ImageRangeView view{image.data(), base, base + size};
    std::string pdbPath;
    FUZZ_CHECK(codeViewSignature(view, base, pdbPath) == pdbSignatureText(guid, age));
    FUZZ_CHECK(pdbPath == path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        wellFormedImage(in);
    else
        randomImage(in);
    return 0;
}
