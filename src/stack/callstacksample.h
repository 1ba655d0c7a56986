// One capture of the user-interface thread's stack and what attribution and
// filtering made of it. A plain value type: copies copy every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The most frames one capture of the user-interface thread keeps, for the
// sampler's captures and for the stack-walk document's alike.
constexpr int maxCapturedFrames = 50;

// An immutable UTF-8 text that copies share instead of duplicating. Two
// kinds: an owning text (made from a string: copies share it through a
// counted reference), and a view of an owning text held elsewhere, which
// copies as a bare pointer, without a count. Attribution gives every frame
// views of its module row's name and path, and the sample holds the one
// counted reference to the unchanging table those rows belong to, so
// attributing a stack takes no count and allocates nothing per frame.
// Reads like a const std::string; an unset text is empty.
class KSharedText
{
public:
    KSharedText() = default;
    KSharedText(std::string text)
        : m_own(std::make_shared<const std::string>(std::move(text))), m_text(m_own.get())
    {
    }
    KSharedText(const char *text) : KSharedText(std::string(text)) {}

    // A view of owner's text, valid while something keeps owner's text
    // alive (for a frame: its sample's reference to the module rows).
    static KSharedText viewOf(const KSharedText &owner)
    {
        KSharedText view;
        view.m_text = owner.m_text;
        return view;
    }

    const std::string &str() const { return m_text ? *m_text : none(); }
    operator const std::string &() const { return str(); }
    const char *c_str() const { return str().c_str(); }
    bool empty() const { return str().empty(); }
    size_t size() const { return str().size(); }

    friend bool operator==(const KSharedText &a, const KSharedText &b)
    {
        return a.m_text == b.m_text || a.str() == b.str();
    }
    friend bool operator!=(const KSharedText &a, const KSharedText &b) { return !(a == b); }
    friend bool operator==(const KSharedText &a, const std::string &b) { return a.str() == b; }
    friend bool operator==(const std::string &a, const KSharedText &b) { return a == b.str(); }
    friend bool operator!=(const KSharedText &a, const std::string &b) { return a.str() != b; }
    friend bool operator!=(const std::string &a, const KSharedText &b) { return a != b.str(); }
    friend bool operator==(const KSharedText &a, const char *b) { return a.str() == b; }
    friend bool operator!=(const KSharedText &a, const char *b) { return a.str() != b; }

private:
    static const std::string &none()
    {
        static const std::string empty;
        return empty;
    }

    std::shared_ptr<const std::string> m_own; // null for a view
    const std::string *m_text = nullptr;
};

enum SampleState : int32_t {
    Empty = 0,    // nothing captured, or invalidated
    Captured = 1, // rawFrames holds the walk's return addresses
    Resolved = 2, // every raw address is attributed; frames is complete
    Filtered = 3, // frames keeps only frames of the suite's own modules
};

struct StackFrame {
    StackFrame() = default;
    StackFrame(KSharedText name, uint64_t offset_, uint64_t base, uint64_t end, KSharedText path)
        : moduleName(std::move(name)), offset(offset_), moduleBase(base), moduleEnd(end), modulePath(std::move(path))
    {
    }

    KSharedText moduleName; // the module's file name (UTF-8), shared with its table row
    uint64_t offset = 0;    // address minus moduleBase
    uint64_t moduleBase = 0;
    uint64_t moduleEnd = 0; // first address after the module
    KSharedText modulePath; // full path (UTF-8), shared with its table row
};

struct ImageInfo {
    std::string name;
    std::string pdbName;
    uint32_t imageSize = 0;
    std::string pdbSignature;
    std::string path;
};

struct KCallStackSample {
    std::map<std::string, ImageInfo> images; // keyed by module file name, byte order
    std::vector<StackFrame> frames;          // innermost first
    std::string chainId;                     // "name[0x<16 hex digits>]" of the first non-system frame
    KSharedText chainModule;                 // shared with that frame's module row
    std::string errorInfo;                   // last capture error, empty if none
    std::vector<uint64_t> rawFrames;         // return addresses, innermost first
    SampleState state = Empty;
    // The module rows the attribution used, kept alive for the frames'
    // views of their texts: one counted reference per attribution. Copies
    // of the sample share it; a frame taken out of its sample must take
    // its texts with it (KSharedText(frame.moduleName.str())).
    std::shared_ptr<const void> moduleRows;
};
