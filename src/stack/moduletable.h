// A sorted snapshot of the modules loaded in this process, refreshed when an
// address misses, and the attribution of captured addresses to them.
// Used on the monitor thread only.
#pragma once

#include "stack/callstacksample.h"
#include "stack/codeview.h"
#include "stack/stackcapture_win.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ModuleRecord {
    uint64_t base = 0;
    uint64_t last = 0;  // base + size - 1
    KSharedText name;   // UTF-8; the frames attributed to this row share it
    KSharedText path;   // UTF-8; likewise
    bool system = false; // path lies in the Windows directory: judged once per refresh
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

    // Captures up to maxFrames return addresses of threadId into
    // sample.rawFrames (state Captured). The thread is suspended here, only
    // around the context read and the copy of its live stack: the opening,
    // the stack range and every allocation come before, the walk after
    // (KThreadStackCapture). A thread that cannot be opened for suspension
    // is captured running, through kernel reads. Does not touch the table's
    // rows; keeps its copy buffer between captures. Failure: false with
    // errorInfo as in stackcapture_win.h.
    bool captureStack(uint32_t threadId, int maxFrames, KCallStackSample &sample);

    const std::vector<ModuleRecord> &rows() const { return *m_rows; }
    void setRows(std::vector<ModuleRecord> rows); // for tests: a table without a snapshot

    // Seams for tests: where a refresh takes its rows from (false: no
    // snapshot) and how a module's signature is read. Unset, the process's
    // own module snapshot and image headers are used.
    using RefreshSource = std::function<bool(std::vector<ModuleRecord> &rows)>;
    using SignatureReader = std::function<std::string(const std::string &path, uint64_t begin, uint64_t end,
                                                      std::string &pdbPath)>;
    void setRefreshSource(RefreshSource source) { m_refreshSource = std::move(source); }
    void setSignatureReader(SignatureReader reader) { m_signatureReader = std::move(reader); }

    // The row holding address, or null.
    const ModuleRecord *find(uint64_t address) const;

private:
    bool refreshRows();

    // Replaced whole at every refresh, never changed in place: a sample's
    // frames view the texts of the rows it was attributed with, and the
    // sample keeps those rows alive after a later refresh.
    using Rows = std::vector<ModuleRecord>;
    void publish(Rows rows);
    std::shared_ptr<const Rows> m_rows = std::make_shared<const Rows>();
    KThreadStackCapture m_capture;
    RefreshSource m_refreshSource;
    SignatureReader m_signatureReader;
};

// True when the path lies in the Windows directory of drive C.
bool isSystemModulePath(const std::string &path);

// The debug identity of the loaded module named by path, read from its
// image inside [begin, end); "UNKNOW" (pdbPath untouched) when the module is
// not loaded under that name or its headers do not lead to a CodeView
// record inside the range. pdbSignatureText and hexDigits: codeview.h.
// The module is held by a counted reference from the lookup until the last
// read, so another thread freeing it meanwhile cannot unmap it under the
// reads; afterLookup (a seam for tests, normally null) runs right after the
// lookup, where such a free would do harm.
using AfterModuleLookup = void (*)();
std::string readPdbSignature(const std::string &path, uint64_t begin, uint64_t end, std::string &pdbPath,
                             AfterModuleLookup afterLookup = nullptr);
