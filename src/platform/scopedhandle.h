// One owner for a kernel handle: closes it once, when it goes out of scope
// or is reset, and cannot be copied (only moved).
//
// Which values mean "no handle" depends on the call that made it, so each
// kind of handle names its rule by a traits type:
//   KKernelHandle  functions that give null on failure: OpenProcess,
//                  OpenThread, CreateProcessW's handles, CreateEventW.
//                  They never give INVALID_HANDLE_VALUE, which is the
//                  pseudo-handle of the current process (closing it does
//                  nothing).
//   KFileHandle    functions that give INVALID_HANDLE_VALUE on failure:
//                  CreateFileW (devices, volumes), CreateToolhelp32Snapshot.
//                  Null is not a handle either.
// Threads: an owner is used by one thread at a time. Failure results: none;
// a handle that fails to close is let go, and closing never changes the
// thread's last error (GetLastError), so a failed call can be reported after
// its handles are gone. A failed close is a defect (a handle closed twice, or
// a value that never was one) and is counted; the first one of the process is
// handed to the close-failure sink, which the plug-in sets at its first call
// to write one log line: this layer is below the log and includes nothing
// above it.
//
// The header stays free of <windows.h> (a HANDLE is a void pointer), so
// headers of the stack capture that are read by natively built tools can
// hold one.
#pragma once

#include <utility>

// CloseHandle with the caller's last error kept, in scopedhandle.cpp.
void closeKernelHandle(void *handle) noexcept;

// Told of the first failed close of the process (the handle value and the
// system's error), on the closing thread, wherever a handle is closed: it
// must not throw, and no handle is closed while the capture holds a thread
// suspended (stack/stackcapture_win.h), so writing a log line there is safe. A
// failure before a sink is set, or while none is, is counted only; the
// first failure a sink sees is the only one it ever sees.
using KCloseFailureSink = void (*)(void *handle, unsigned long error) noexcept;
void setCloseFailureSink(KCloseFailureSink sink) noexcept;
// Failed closes of the process so far.
unsigned long failedHandleCloses() noexcept;

struct KKernelHandleTraits {
    static bool isValid(void *handle) { return handle != nullptr; }
};

struct KFileHandleTraits {
    // INVALID_HANDLE_VALUE
    static bool isValid(void *handle) { return handle != nullptr && handle != reinterpret_cast<void *>(-1); }
};

template <typename Traits>
class KScopedHandle
{
public:
    KScopedHandle() = default;
    explicit KScopedHandle(void *handle) : m_handle(handle) {}
    ~KScopedHandle() { reset(); }
    KScopedHandle(const KScopedHandle &) = delete;
    KScopedHandle &operator=(const KScopedHandle &) = delete;
    KScopedHandle(KScopedHandle &&other) noexcept : m_handle(other.release()) {}
    KScopedHandle &operator=(KScopedHandle &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    bool isValid() const { return Traits::isValid(m_handle); }
    explicit operator bool() const { return isValid(); }
    // The handle, or null when there is none (whatever value marked that).
    void *get() const { return isValid() ? m_handle : nullptr; }

    // Closes the handle held and takes handle instead.
    void reset(void *handle = nullptr) noexcept
    {
        if (Traits::isValid(m_handle))
            closeKernelHandle(m_handle);
        m_handle = handle;
    }
    // Gives the handle up without closing it.
    void *release() noexcept { return std::exchange(m_handle, nullptr); }

private:
    void *m_handle = nullptr;
};

using KKernelHandle = KScopedHandle<KKernelHandleTraits>;
using KFileHandle = KScopedHandle<KFileHandleTraits>;
