#include "stack/codeview.h"

#include <cstring>

namespace {

// Offsets inside a 32-bit PE image.
const uint64_t kNtHeadersOffsetField = 0x3C;
const uint64_t kFileHeader = 4, kFileHeaderSize = 20;
const uint64_t kOptionalHeader = 24, kOptionalHeaderSize = 224;
const uint64_t kDebugDirectoryEntry = 168, kDataDirectorySize = 8; // data directory 6
const uint64_t kDebugEntrySize = 28;
const uint64_t kCodeViewHeaderSize = 24; // signature, GUID, age
const uint32_t kDebugTypeCodeView = 2;
const uint32_t kRsds = 0x53445352;
const uint64_t kHighestEnd = uint64_t(1) << 62;

} // namespace

bool ImageRangeView::contains(uint64_t address, uint64_t size) const
{
    // Written so that no sum can wrap: address + size is never formed.
    return data && address >= begin && address <= end && size <= end - address;
}

uint32_t ImageRangeView::word(uint64_t address) const
{
    const unsigned char *p = at(address);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string codeViewSignature(const ImageRangeView &view, uint64_t imageBase, std::string &pdbPath)
{
    // Every address below is imageBase plus at most two 32-bit values; with
    // the range in the lower half of the address space no sum can wrap.
    if (view.end > kHighestEnd || !view.contains(imageBase, kNtHeadersOffsetField + 4))
        return unknownSignature;
    const uint64_t nt = imageBase + view.word(imageBase + kNtHeadersOffsetField);
    if (!view.contains(nt, 0) || !view.contains(nt + kFileHeader, kFileHeaderSize)
        || !view.contains(nt + kOptionalHeader, kOptionalHeaderSize)
        || !view.contains(nt + kDebugDirectoryEntry, kDataDirectorySize))
        return unknownSignature;

    const uint64_t dbg = imageBase + view.word(nt + kDebugDirectoryEntry);
    if (!view.contains(dbg, kDebugEntrySize) || view.word(dbg + 12) != kDebugTypeCodeView)
        return unknownSignature;
    const uint32_t dataSize = view.word(dbg + 16);
    const uint64_t cv = imageBase + view.word(dbg + 20);
    if (!view.contains(cv, kCodeViewHeaderSize) || view.word(cv) != kRsds)
        return unknownSignature;

    // The path runs to its terminator, which the record's size counts; a
    // size that is too small, too large or missing its terminator is cut at
    // the record's end and at the module's end, whichever comes first.
    const uint64_t pathStart = cv + kCodeViewHeaderSize;
    uint64_t span = dataSize > kCodeViewHeaderSize ? dataSize - kCodeViewHeaderSize : 0;
    if (span > view.end - pathStart)
        span = view.end - pathStart;
    const char *text = reinterpret_cast<const char *>(view.at(pathStart));
    const void *nul = std::memchr(text, 0, size_t(span));
    pdbPath.assign(text, nul ? static_cast<const char *>(nul) - text : size_t(span));

    return pdbSignatureText(view.at(cv + 4), view.word(cv + 20));
}

std::string hexDigits(uint64_t value, int width, bool keepLeadingZeros)
{
    static const char digits[] = "0123456789ABCDEF";
    if (width > 16)
        width = 16;
    std::string out;
    for (int i = width - 1; i >= 0; --i) {
        const char c = digits[(value >> (4 * i)) & 0xF];
        if (c == '0' && !keepLeadingZeros && out.empty())
            continue;
        out += c;
    }
    return out;
}

std::string pdbSignatureText(const unsigned char guid[16], uint32_t age)
{
    auto le = [guid](int at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | guid[at + i];
        return v;
    };
    std::string out = hexDigits(le(0, 4), 8, true) + hexDigits(le(4, 2), 4, true) + hexDigits(le(6, 2), 4, true);
    for (int i = 8; i < 16; ++i)
        out += hexDigits(guid[i], 2, true);
    return out + hexDigits(age, 8, false);
}

std::string pdbFileName(const std::string &pdbPath)
{
    const std::string text = pdbPath.substr(0, pdbPath.find('\0'));
    // Some linkers (lld) write the path with '/': the name is the last
    // element whichever separator the path uses.
    const size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? text : text.substr(slash + 1);
}
