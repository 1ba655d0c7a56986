/*
 * Closes a kernel handle through CloseHandle and ignores the result.
 */
#include "platform/scopedhandle.h"

#include <windows.h>

void closeKernelHandle(void *handle) noexcept
{
    CloseHandle(handle);
}
