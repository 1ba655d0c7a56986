#include "platform/scopedhandle.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<KCloseFailureSink> closeFailureSink{nullptr};
std::atomic<unsigned long> closeFailures{0};
std::atomic<bool> closeFailureTold{false};

void noteCloseFailure(void *handle, DWORD error) noexcept
{
    closeFailures.fetch_add(1, std::memory_order_relaxed);
    const KCloseFailureSink sink = closeFailureSink.load(std::memory_order_acquire);
    if (sink && !closeFailureTold.exchange(true))
        sink(handle, error);
}

} // namespace

// The caller's last error survives the close: a step typically reports
// GetLastError() of its failed call after its handles went out of scope, and
// CloseHandle may set it (on failure, and on some systems on success too).
void closeKernelHandle(void *handle) noexcept
{
    const DWORD lastError = GetLastError();
    if (!CloseHandle(handle))
        noteCloseFailure(handle, GetLastError());
    SetLastError(lastError);
}

void setCloseFailureSink(KCloseFailureSink sink) noexcept
{
    closeFailureSink.store(sink, std::memory_order_release);
}

unsigned long failedHandleCloses() noexcept
{
    return closeFailures.load(std::memory_order_relaxed);
}
