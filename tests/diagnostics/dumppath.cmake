# The hang dump path: wait chain, block-info directory, registry snapshot and
# the crash-dump program (the faultsnap stand-in).
lagscout_add_test(test_dumppath
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_dumppath.cpp
  LIBS lagscout_core
  LOCKS registry)
add_dependencies(test_dumppath faultsnap)
