// Declarations the native (Linux) build of the pure library files needs in
// place of the Windows C runtime: forced into every file with -include.
#pragma once

// The platform headers mark the suite's imports for the Windows linker;
// natively the fakes are linked in directly.
#define __declspec(x)

#ifdef __cplusplus
extern "C" {
#endif
// The C runtime's secure generator; the fake draws from a fixed sequence.
int rand_s(unsigned int *value);
#ifdef __cplusplus
}
#endif
