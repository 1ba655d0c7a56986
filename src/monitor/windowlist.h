// The user-interface thread's top-level windows, through EnumThreadWindows.
//
// The enumeration calls back into this library from system frames. With this
// toolchain's unwinding a C++ exception cannot pass through those frames (it
// ends the host with std::terminate), so the callback catches everything,
// stops the enumeration and hands the failure back here. Memory exhaustion is
// what this monitor watches for, so a failed append is an expected case.
//
// Failure result: collectThreadWindows() gives false and an empty list when
// the list could not be built; the scan then judges no window.
#pragma once

#include <QtGlobal>

#include <vector>

#include <windows.h>

// Appends one window to the list; may throw (std::bad_alloc).
using WindowAppend = void (*)(std::vector<HWND> &list, HWND window);

void appendWindow(std::vector<HWND> &list, HWND window);

// Collects the top-level windows of threadId in enumeration order; append is
// the seam through which tests make the growth of the list fail.
bool collectThreadWindows(quint32 threadId, std::vector<HWND> &list, WindowAppend append = appendWindow);
