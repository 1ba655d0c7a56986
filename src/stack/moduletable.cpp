#include "stack/moduletable.h"

#include "stack/codeview.h"
#include "stack/stackcapture.h"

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
    m_rows.clear();
    const KFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0));
    if (!snapshot)
        return false;
    MODULEENTRY32W entry;
    ZeroMemory(&entry, sizeof(entry));
    entry.dwSize = sizeof(entry);
    if (!Module32FirstW(snapshot.get(), &entry))
        return false;
    do {
        ModuleRecord row;
        row.name = toUtf8(entry.szModule);
        row.path = toUtf8(entry.szExePath);
        row.base = uint64_t(uintptr_t(entry.modBaseAddr));
        row.last = row.base + uint64_t(entry.modBaseSize) - 1;
        m_rows.push_back(std::move(row));
    } while (Module32NextW(snapshot.get(), &entry));
    sortRows();
    return true;
}

void KModuleTable::sortRows()
{
    std::sort(m_rows.begin(), m_rows.end(),
              [](const ModuleRecord &a, const ModuleRecord &b) { return a.base < b.base; });
    // Judged here, once per row and refresh, not once per attributed frame.
    for (ModuleRecord &row : m_rows)
        row.system = isSystemModulePath(row.path);
}

void KModuleTable::setRows(std::vector<ModuleRecord> rows)
{
    m_rows = std::move(rows);
    sortRows();
}

const ModuleRecord *KModuleTable::find(uint64_t address) const
{
    auto it = std::lower_bound(m_rows.begin(), m_rows.end(), address,
                               [](const ModuleRecord &row, uint64_t a) { return row.last < a; });
    if (it == m_rows.end() || it->base > address)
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
        StackFrame frame;
        frame.moduleName = row->name;
        frame.offset = uint32_t(address - row->base);
        frame.moduleBase = row->base;
        frame.moduleEnd = row->last + 1;
        frame.modulePath = row->path;
        if (sample.chainModule.empty() && !row->system) {
            sample.chainModule = row->name;
            sample.chainId = chainText(row->name, frame.offset);
        }
        sample.frames.push_back(std::move(frame));
    }
    sample.state = Resolved;
    return true;
}

bool KModuleTable::refreshRows()
{
    if (m_refreshSource) {
        m_rows.clear();
        if (!m_refreshSource(m_rows)) {
            m_rows.clear();
            return false;
        }
        sortRows();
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
