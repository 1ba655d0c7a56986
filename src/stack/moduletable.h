// A sorted snapshot of the modules loaded in this process, refreshed when an
// address misses, and the attribution of captured addresses to them.
// Used on the monitor thread only.
#pragma once

#include "stack/callstacksample.h"

#include <cstdint>
#include <string>
#include <vector>

struct ModuleRecord {
    uint64_t base = 0;
    uint64_t last = 0; // base + size - 1
    std::string name;  // UTF-8
    std::string path;  // UTF-8
};

class KModuleTable
{
public:
    // Rebuilds the table from a module snapshot; false (empty table) when
    // the snapshot is unavailable.
    bool refresh();

    // Attributes every raw address of sample; mayRefresh allows one refresh
    // on a miss and is cleared when it is used.
    bool resolve(KCallStackSample &sample, bool &mayRefresh);

    // Fills sample.images, one entry per module name of its frames.
    void collectImages(KCallStackSample &sample);

    // Opens threadId with full access, reads its stack range and walks its
    // saved frame pointers into sample.rawFrames (at most maxFrames). The
    // caller has suspended the thread. Does not touch the table's rows.
    bool captureStack(uint32_t threadId, int maxFrames, KCallStackSample &sample);

    const std::vector<ModuleRecord> &rows() const { return m_rows; }
    void setRows(std::vector<ModuleRecord> rows); // for tests: a table without a snapshot

private:
    std::vector<ModuleRecord> m_rows;
};

bool isSystemModulePath(const std::string &path);
std::string readPdbSignature(const std::string &path, uint64_t begin, uint64_t end, std::string &pdbPath);
std::string pdbSignatureText(const unsigned char guid[16], uint32_t age);
std::string hexDigits(uint64_t value, int width, bool keepLeadingZeros);
