// The debug identity of a loaded image (the CodeView "RSDS" record its first
// debug directory entry points to), parsed over a bounded byte view: every
// span is checked against the module's range before it is read, so a
// malformed or hostile image can never make the parser read outside it.
//
// Failure result: "UNKNOW" and an untouched pdbPath.
#pragma once

#include <cstdint>
#include <string>

// The signature text of an image whose debug identity cannot be read.
constexpr char unknownSignature[] = "UNKNOW";

// The bytes of the address range [begin, end): data[0] is the byte at begin.
struct ImageRangeView {
    const unsigned char *data = nullptr;
    uint64_t begin = 0;
    uint64_t end = 0;

    // True when [address, address + size) lies inside the range.
    bool contains(uint64_t address, uint64_t size) const;
    // The little-endian 32-bit value at address; the caller has checked it.
    uint32_t word(uint64_t address) const;
    const unsigned char *at(uint64_t address) const { return data + (address - begin); }
};

// The signature text of the image loaded at imageBase, read through view;
// pdbPath receives the database path (up to its terminator, never past the
// record's size or the range).
std::string codeViewSignature(const ImageRangeView &view, uint64_t imageBase, std::string &pdbPath);

// The GUID's fields as hexadecimal (little-endian fields), then the age
// without leading zeros; upper case, no separators.
std::string pdbSignatureText(const unsigned char guid[16], uint32_t age);

// The width lowest hexadecimal digits of value, most significant first;
// without keepLeadingZeros the leading "0"s go (all zero gives "").
std::string hexDigits(uint64_t value, int width, bool keepLeadingZeros);

// The database file name: the part of pdbPath after its last backslash or
// slash, up to its first NUL.
std::string pdbFileName(const std::string &pdbPath);
