#include "stack/moduletable.h"

#include "stack/codeview.h"
#include "stack/stackcapture_win.h"

#include <windows.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include "platform/scopedhandle.h"

#include <algorithm>
#include <cctype>

namespace {

std::string toUtf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    out.resize(size_t(size - 1));
    return out;
}

// The path the module snapshot gave, back in UTF-16 for the loader: the
// 8-bit loader calls would read the bytes in the ANSI code page, so a
// module in a folder with non-ASCII letters would not be found.
// Empty when the text is not UTF-8.
std::wstring toWide(const std::string &text)
{
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), int(text.size()), nullptr, 0);
    if (size <= 0)
        return std::wstring();
    std::wstring out(size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), int(text.size()), &out[0], size);
    return out;
}

// name[0x<offset as 16 hexadecimal digits>], built in one allocation: it is
// made on every attribution of a stack.
std::string chainText(const std::string &name, uint64_t offset)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(name.size() + 20);
    text += name;
    text += "[0x";
    for (int shift = 60; shift >= 0; shift -= 4)
        text += kDigits[(offset >> shift) & 0xF];
    text += ']';
    return text;
}

} // namespace

bool KModuleTable::refresh()
{
    publish(Rows());
    const KFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0));
    if (!snapshot)
        return false;
    MODULEENTRY32W entry;
    ZeroMemory(&entry, sizeof(entry));
    entry.dwSize = sizeof(entry);
    if (!Module32FirstW(snapshot.get(), &entry))
        return false;
    Rows rows;
    do {
        ModuleRecord row;
        row.name = toUtf8(entry.szModule);
        row.path = toUtf8(entry.szExePath);
        row.base = uint64_t(uintptr_t(entry.modBaseAddr));
        row.last = row.base + uint64_t(entry.modBaseSize) - 1;
        rows.push_back(std::move(row));
    } while (Module32NextW(snapshot.get(), &entry));
    publish(std::move(rows));
    return true;
}

void KModuleTable::publish(Rows rows)
{
    std::sort(rows.begin(), rows.end(), [](const ModuleRecord &a, const ModuleRecord &b) { return a.base < b.base; });
    // Judged here, once per row and refresh, not once per attributed frame.
    for (ModuleRecord &row : rows)
        row.system = isSystemModulePath(row.path);
    m_rows = std::make_shared<const Rows>(std::move(rows));
}

void KModuleTable::setRows(std::vector<ModuleRecord> rows)
{
    publish(std::move(rows));
}

const ModuleRecord *KModuleTable::find(uint64_t address) const
{
    const Rows &rows = *m_rows;
    auto it = std::lower_bound(rows.begin(), rows.end(), address,
                               [](const ModuleRecord &row, uint64_t a) { return row.last < a; });
    if (it == rows.end() || it->base > address)
        return nullptr;
    return &*it;
}

bool KModuleTable::resolve(KCallStackSample &sample, bool &mayRefresh)
{
    if (sample.state == Resolved || sample.state == Filtered)
        return true;
    sample.frames.clear();
    if (sample.rawFrames.empty())
        return false;
    // The frames below view the texts of these rows; the sample keeps them.
    sample.moduleRows = m_rows;
    sample.frames.reserve(sample.rawFrames.size());
    for (uint64_t address : sample.rawFrames) {
        const ModuleRecord *row = find(address);
        if (!row) {
            if (mayRefresh && refreshRows()) {
                mayRefresh = false;
                return resolve(sample, mayRefresh);
            }
            return false;
        }
        const uint64_t offset = uint32_t(address - row->base);
        sample.frames.emplace_back(KSharedText::viewOf(row->name), offset, row->base, row->last + 1,
                                   KSharedText::viewOf(row->path));
        if (sample.chainModule.empty() && !row->system) {
            // Counted, not a view: the chain is not cleared with the frames
            // and may outlive these rows.
            sample.chainModule = row->name;
            sample.chainId = chainText(row->name, offset);
        }
    }
    sample.state = Resolved;
    return true;
}

bool KModuleTable::refreshRows()
{
    if (m_refreshSource) {
        Rows rows;
        if (!m_refreshSource(rows)) {
            publish(Rows());
            return false;
        }
        publish(std::move(rows));
        return true;
    }
    return refresh();
}

void KModuleTable::collectImages(KCallStackSample &sample)
{
    for (const StackFrame &frame : sample.frames) {
        if (sample.images.count(frame.moduleName))
            continue;
        std::string pdbPath;
        ImageInfo info;
        info.name = frame.moduleName;
        info.pdbSignature = m_signatureReader
            ? m_signatureReader(frame.modulePath, frame.moduleBase, frame.moduleEnd, pdbPath)
            : readPdbSignature(frame.modulePath, frame.moduleBase, frame.moduleEnd, pdbPath);
        info.pdbName = pdbFileName(pdbPath);
        info.imageSize = uint32_t(frame.moduleEnd - frame.moduleBase);
        info.path = frame.modulePath;
        sample.images.emplace(frame.moduleName.str(), std::move(info));
    }
}

bool KModuleTable::captureStack(uint32_t threadId, int maxFrames, KCallStackSample &sample)
{
    KThreadHandle suspendHandle(threadId, KThreadStackCapture::kSuspendResumeAccess);
    if (!m_capture.prepare(threadId, maxFrames, sample))
        return false;
    // The thread is stopped only inside captureWithin(), for system calls
    // and copies into storage reserved by prepare().
    m_capture.captureWithin(suspendHandle.get());
    return m_capture.finish(sample);
}

bool isSystemModulePath(const std::string &path)
{
    return StrStrIA(path.c_str(), "C:\\Windows\\") || StrStrIA(path.c_str(), "C:/Windows/");
}

namespace {

// Owns one counted module reference, released with FreeLibrary.
class ModuleReference
{
public:
    explicit ModuleReference(HMODULE module) : m_module(module) {}
    ~ModuleReference() { FreeLibrary(m_module); }
    ModuleReference(const ModuleReference &) = delete;
    ModuleReference &operator=(const ModuleReference &) = delete;

private:
    HMODULE m_module;
};

} // namespace

std::string readPdbSignature(const std::string &path, uint64_t begin, uint64_t end, std::string &pdbPath,
                             AfterModuleLookup afterLookup)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return unknownSignature;
    std::string extension = path.substr(dot + 1);
    for (char &c : extension)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::string lookup = (extension == "EXE" || extension == "DLL") ? path : path.substr(0, dot);
    // A counted reference for the length of the read: another host thread
    // may free the module meanwhile, and an uncounted handle would let its
    // headers be unmapped under the reads below.
    const std::wstring wideLookup = toWide(lookup);
    HMODULE module = nullptr;
    if (wideLookup.empty() || !GetModuleHandleExW(0, wideLookup.c_str(), &module) || !module)
        return unknownSignature;
    const ModuleReference reference(module);
    if (afterLookup)
        afterLookup();
    // The table's range of the module is the only memory read: a module
    // found under the same name at another place gives no signature.
    if (end <= begin || end > uint64_t(UINTPTR_MAX) + 1)
        return unknownSignature;
    ImageRangeView view;
    view.data = reinterpret_cast<const unsigned char *>(uintptr_t(begin));
    view.begin = begin;
    view.end = end;
    return codeViewSignature(view, uint64_t(uintptr_t(module)), pdbPath);
}
