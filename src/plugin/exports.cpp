// Not built yet: the exported functions.
#include <windows.h>

extern "C" int WINAPI EntryPoint(void *, void *, const wchar_t *, void *) { return 0; }
extern "C" int WINAPI AcceptHostMessage(void *, void *, const wchar_t *, void *, void *) { return 100; }
extern "C" void WINAPI StopMonitoring() {}
