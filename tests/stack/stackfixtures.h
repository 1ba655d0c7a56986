// What the stack test programs share: fake stacks (words at kOrigin + 4 *
// index), crafted images with a CodeView record, frames and samples built
// from offsets, and module tables as value rows.
#pragma once

#include <QByteArray>
#include <QVector>

#include "stack/callstacksample.h"
#include "stack/moduletable.h"

#include <string>
#include <vector>

using Words = QVector<quint32>;
using Addresses = QVector<qulonglong>;
using Offsets = QVector<qulonglong>;

// ---- a fake stack: words at kOrigin + 4 * index ----
constexpr quint32 kOrigin = 0x00100000;
inline quint32 wordAddress(int index) { return kOrigin + 4 * quint32(index); }

// A stack of `size` words holding a chain of frames at the given word
// indices, each saving the next frame's address and a return address.
inline Words chainStack(int size, const QVector<int> &frameIndices, const QVector<quint32> &returns, quint32 lastSaved = 0)
{
    Words words(size, 0xCCCCCCCC);
    for (int k = 0; k < frameIndices.size(); ++k) {
        const int at = frameIndices[k];
        words[at] = k + 1 < frameIndices.size() ? wordAddress(frameIndices[k + 1]) : lastSaved;
        // A frame at the last word has its return word outside the stack:
        // nothing to write there.
        if (at + 1 < size)
            words[at + 1] = returns.value(k);
    }
    return words;
}

inline void put32(QByteArray &b, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xFF);
}

const unsigned char kGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// A minimal image: headers at 0x80, debug directory at 0x200, CodeView
// record at 0x240 holding path (with its terminator unless told otherwise).
inline QByteArray craftedImage(const QByteArray &path = "D:\\build\\out\\app.pdb", quint32 age = 1, int size = 0x400)
{
    QByteArray b(size, '\0');
    put32(b, 0x3C, 0x80);
    b.replace(0x80, 4, QByteArray("PE\0\0", 4));
    put32(b, 0x80 + 168, 0x200);
    put32(b, 0x80 + 172, 28);
    put32(b, 0x200 + 12, 2);
    put32(b, 0x200 + 16, quint32(24 + path.size() + 1));
    put32(b, 0x200 + 20, 0x240);
    b.replace(0x240, 4, QByteArray("RSDS"));
    b.replace(0x244, 16, QByteArray(reinterpret_cast<const char *>(kGuid), 16));
    put32(b, 0x254, age);
    if (0x258 + path.size() <= size)
        b.replace(0x258, path.size(), path);
    return b;
}

inline StackFrame frameAt(const std::string &name, uint64_t offset, const std::string &path = std::string())
{
    StackFrame f;
    f.moduleName = name;
    f.offset = offset;
    f.moduleBase = 0x400000;
    f.moduleEnd = 0x500000;
    f.modulePath = path.empty() ? "C:\\suite\\office\\" + name : path;
    return f;
}

inline KCallStackSample filteredSample(const Offsets &offsets)
{
    KCallStackSample s;
    for (qulonglong o : offsets) {
        s.frames.push_back(frameAt("a.dll", o));
        s.rawFrames.push_back(0x400000 + o);
    }
    s.state = Filtered;
    return s;
}

inline ModuleRecord row(uint64_t base, uint64_t size, const std::string &name, const std::string &path)
{
    ModuleRecord r;
    r.base = base;
    r.last = base + size - 1;
    r.name = name;
    r.path = path;
    return r;
}

inline std::vector<ModuleRecord> threeModules()
{
    return {row(0x10000000, 0x1000, "app.exe", "C:\\suite\\office\\app.exe"),
            row(0x10001000, 0x1000, "core.dll", "C:\\suite\\office\\core.dll"),
            row(0x20000000, 0x1000, "ntdll.dll", "C:\\windows\\system32\\ntdll.dll")};
}

