#include "stack/stackcapture_win.h"

#include "stack/stackcapture.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

typedef LONG(NTAPI *NtQueryInformationThreadFn)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Resolved once, on the monitor thread, before any suspension: looking it
// up takes the loader lock.
NtQueryInformationThreadFn queryInformationThread()
{
    static const NtQueryInformationThreadFn fn = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<NtQueryInformationThreadFn>(
                           reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryInformationThread")))
                     : nullptr;
    }();
    return fn;
}

// The first seven words of a thread environment block.
struct TebHead {
    uint32_t exceptionList, stackBase, stackLimit, subSystemTib, fiberData, arbitraryUserPointer, self;
};
static_assert(sizeof(TebHead) == 28, "the environment block head is 28 bytes");

// The first buffer covers the committed stack seen before suspending plus
// room for a little growth, but not more than kInitialCopy: the live part of
// a stack (stack pointer to base) is usually far smaller than what is
// committed, and under Wine a thread's whole reservation is committed. A
// live stack that does not fit is copied again into a grown buffer.
const size_t kStackSlack = 64 * 1024;
const size_t kInitialCopy = 256 * 1024;
// A copy never exceeds this; a deeper stack is copied from its innermost
// end, and the walk ends where the copy does.
const size_t kMaxCopy = 8 * 1024 * 1024;

} // namespace

KThreadHandle::KThreadHandle(uint32_t threadId, uint32_t access) { reset(threadId, access); }

void KThreadHandle::reset(uint32_t threadId, uint32_t access)
{
    m_handle.reset(OpenThread(access, FALSE, threadId));
    m_openError = m_handle ? 0 : GetLastError();
}

ThreadSuspension::ThreadSuspension(void *thread) noexcept
    : m_thread(thread), m_held(thread && SuspendThread(thread) != DWORD(-1))
{
}

void ThreadSuspension::release() noexcept
{
    if (m_held)
        ResumeThread(m_thread);
    m_held = false;
}

bool KThreadStackCapture::prepare(uint32_t threadId, int maxFrames, KCallStackSample &sample)
{
    m_maxFrames = maxFrames;
    m_contextRead = false;
    m_copySize = 0;
    m_teb = 0;

    m_thread.reset(threadId, kAllAccess);
    if (!m_thread.get()) {
        sample.errorInfo = "TargetThreadNull:" + std::to_string(m_thread.openError());
        return false;
    }

    ULONG info[7] = {};
    TebHead teb = {};
    NtQueryInformationThreadFn query = queryInformationThread();
    if (!query || query(m_thread.get(), 0, info, sizeof(info), nullptr) < 0
        || !ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void *>(uintptr_t(info[1])), &teb,
                              sizeof(teb), nullptr)) {
        sample.errorInfo = "getThreadStackRangeAddr error";
        m_thread.close();
        return false;
    }
    m_teb = info[1];
    m_stackBase = teb.stackBase;
    m_stackLimit = teb.stackLimit;

    const size_t committed = teb.stackBase > teb.stackLimit ? size_t(teb.stackBase - teb.stackLimit) : 0;
    const size_t wanted = std::min(committed + kStackSlack, kInitialCopy);
    if (m_buffer.size() < wanted)
        m_buffer.resize(wanted);
    if (maxFrames > 0)
        sample.rawFrames.reserve(sample.rawFrames.size() + size_t(maxFrames));
    return true;
}

bool KThreadStackCapture::readRange(uint32_t address, void *out, size_t size, bool direct) const noexcept
{
    if (direct) {
        std::memcpy(out, reinterpret_cast<const void *>(uintptr_t(address)), size);
        return true;
    }
    SIZE_T done = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void *>(uintptr_t(address)), out, size,
                             &done)
        && done == size;
}

void KThreadStackCapture::captureSuspended(bool threadHeld) noexcept
{
    m_contextRead = false;
    m_copySize = 0;
    m_liveSize = 0;
    if (!m_thread.get())
        return;

    CONTEXT context;
    std::memset(&context, 0, sizeof(context));
    context.ContextFlags = 0x1003F; // control, integer, segments, floating point, debug, extended
    if (!GetThreadContext(m_thread.get(), &context)) {
        m_contextError = GetLastError();
        return;
    }
    m_contextRead = true;
    m_framePointer = uint32_t(context.Ebp);

    // The limit moves down as the stack grows, so it is read at the moment
    // the context belongs to (the range read before suspending stands in
    // when the block cannot be read again).
    TebHead teb = {};
    if (readRange(m_teb, &teb, sizeof(teb), threadHeld)) {
        m_stackBase = teb.stackBase;
        m_stackLimit = teb.stackLimit;
    }

    // [limit, base) is the committed stack; the live part starts at the
    // stack pointer (or a frame pointer below it), word aligned.
    uint32_t start = uint32_t(context.Esp) < m_framePointer ? uint32_t(context.Esp) : m_framePointer;
    start &= ~uint32_t(3);
    if (start < m_stackLimit)
        start = m_stackLimit;
    if (start >= m_stackBase)
        return;
    size_t size = size_t(m_stackBase - start);
    m_liveSize = size;
    if (size > m_buffer.size())
        size = m_buffer.size();
    if (readRange(start, m_buffer.data(), size, threadHeld)) {
        m_copyOrigin = start;
        m_copySize = size;
    }
}

bool KThreadStackCapture::copyWasCut() const
{
    return m_contextRead && m_liveSize > m_buffer.size() && m_buffer.size() < kMaxCopy;
}

void KThreadStackCapture::growBuffer()
{
    m_buffer.resize(std::min(m_liveSize + kStackSlack, kMaxCopy));
}

bool KThreadStackCapture::captureWithin(void *suspendHandle) noexcept
{
    // Twice at most: the second time with room for the live stack the
    // first one saw.
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            ThreadSuspension suspension(suspendHandle);
            captureSuspended(suspension.held());
        }
        if (!copyWasCut())
            return true;
        try {
            growBuffer();
        } catch (...) {
            return false; // keep the cut copy; the walk ends where it ends
        }
    }
    return true;
}

bool KThreadStackCapture::finish(KCallStackSample &sample)
{
    if (!m_thread.get())
        return false;
    m_thread.close();
    const StackCopyReader reader(m_copyOrigin, m_buffer.data(), m_copySize);
    KStoppedThread thread;
    thread.contextRead = m_contextRead;
    thread.contextError = m_contextError;
    thread.framePointer = m_framePointer;
    thread.stack = &reader;
    if (!walkFramePointers(thread, m_stackBase, m_stackLimit, m_maxFrames, sample))
        return false;
    sample.state = Captured;
    return true;
}
