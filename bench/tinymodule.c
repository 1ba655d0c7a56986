/* A module that does nothing. bench_lagscout loads a few hundred copies of
   it so that its module table has the size of a real office process's. */
__declspec(dllexport) int benchTinyModule(void) { return 1; }
