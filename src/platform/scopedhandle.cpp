#include "platform/scopedhandle.h"

#include <windows.h>

// The caller's last error survives the close: a step typically reports
// GetLastError() of its failed call after its handles went out of scope, and
// CloseHandle may set it (on failure, and on some systems on success too).
void closeKernelHandle(void *handle) noexcept
{
    const DWORD lastError = GetLastError();
    CloseHandle(handle);
    SetLastError(lastError);
}
