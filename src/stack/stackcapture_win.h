// Capturing another thread's stack of this process while it is suspended.
//
// The suspended thread may hold the process heap's lock, the C runtime's
// heap lock or the loader lock, so nothing between SuspendThread and
// ResumeThread may allocate, lock, call the loader or build a Qt string: any
// of those could wait for the very thread we stopped, for ever. The capture
// is therefore split in three:
//   prepare()          before suspending: opens the thread, resolves the
//                      native query, finds the stack range, sizes the copy
//                      buffer and reserves room for the addresses;
//   captureSuspended() while suspended: reads the processor context and
//                      copies the live stack (stack pointer up to the stack
//                      base) into the buffer: system calls and memcpy only;
//   finish()           after resuming: walks the copy and fills the sample.
// ThreadSuspension owns one suspension, so no path can leave the thread
// stopped. Monitor thread only.
//
// Failure results: prepare() and finish() return false with the sample's
// errorInfo set ("TargetThreadNull:<code>", "getThreadStackRangeAddr error",
// "GetThreadContext:<code>"), or, for a stack word outside the copy, false
// with errorInfo unchanged and the addresses found before it kept.
#pragma once

#include "platform/scopedhandle.h"
#include "stack/callstacksample.h"

#include <cstdint>
#include <vector>

// A thread opened by its identifier, with the system's error when the open
// failed (the handle is then null). The handle's owner is a KKernelHandle.
class KThreadHandle
{
public:
    KThreadHandle() = default;
    KThreadHandle(uint32_t threadId, uint32_t access);

    void *get() const { return m_handle.get(); }
    uint32_t openError() const { return m_openError; }
    void reset(uint32_t threadId, uint32_t access);
    void close() { m_handle.reset(); }

private:
    KKernelHandle m_handle;
    uint32_t m_openError = 0;
};

// Suspends a thread for its lifetime and resumes it at the end (or at
// release()); resumes only a suspension it made itself. The capturing
// thread is never ended by force, so the owner's release always runs.
class ThreadSuspension
{
public:
    explicit ThreadSuspension(void *thread) noexcept;
    ~ThreadSuspension() { release(); }
    ThreadSuspension(const ThreadSuspension &) = delete;
    ThreadSuspension &operator=(const ThreadSuspension &) = delete;

    bool held() const { return m_held; }
    void release() noexcept;

private:
    void *m_thread;
    bool m_held;
};

class KThreadStackCapture
{
public:
    static const uint32_t kSuspendResumeAccess = 0x0002; // THREAD_SUSPEND_RESUME
    static const uint32_t kAllAccess = 0x1F03FF;

    bool prepare(uint32_t threadId, int maxFrames, KCallStackSample &sample);

    // threadHeld: this capture's caller suspended the thread itself, so its
    // environment block and committed stack cannot go away under the reads,
    // and they are read directly; otherwise every read goes through the
    // kernel, which reports a vanished page instead of faulting.
    void captureSuspended(bool threadHeld) noexcept;

    // True after captureSuspended() when the live stack was larger than the
    // buffer; growBuffer() (after resuming: it allocates) makes room for it.
    bool copyWasCut() const;
    void growBuffer();

    // Suspends through suspendHandle (may be null: then the thread runs on)
    // around captureSuspended(), and once more with a grown buffer when the
    // live stack did not fit.
    bool captureWithin(void *suspendHandle) noexcept;

    bool finish(KCallStackSample &sample);

    // The full-access handle prepare() opened (null before, and after
    // finish()); benchmarks read a floor's context through it.
    void *threadHandle() const { return m_thread.get(); }

    // Bytes kept for the copy (kept between captures, grown when needed).
    size_t bufferSize() const { return m_buffer.size(); }
    // Bytes of live stack copied by the last captureSuspended().
    size_t copiedBytes() const { return m_copySize; }

private:
    bool readRange(uint32_t address, void *out, size_t size, bool direct) const noexcept;

    KThreadHandle m_thread;
    uint32_t m_teb = 0;
    int m_maxFrames = 0;
    std::vector<unsigned char> m_buffer;

    // Results of the suspended part.
    bool m_contextRead = false;
    uint32_t m_contextError = 0;
    uint32_t m_framePointer = 0;
    uint32_t m_stackBase = 0;
    uint32_t m_stackLimit = 0;
    uint32_t m_copyOrigin = 0;
    size_t m_copySize = 0;
    size_t m_liveSize = 0; // stack pointer to base, as seen while suspended
};
