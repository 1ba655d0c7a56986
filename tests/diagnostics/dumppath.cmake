# The hang dump path, one program a stage: the wait chain, the block-info
# directory with its registry snapshot, the crash-dump program (the faultsnap
# stand-in), and the dump step of a hang that ties them together.
foreach(part waitchain blockinfo dumper dumppath)
  lagscout_add_test(test_${part}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_${part}.cpp ${CMAKE_CURRENT_LIST_DIR}/dumppathfixtures.h
    LIBS lagscout_core
    REGISTRY)
  add_dependencies(test_${part} faultsnap vintrasdk)
endforeach()

# The same road inside a real host process: the monitor loop finds the hung
# window, the response events reach the dump step, the dump program runs.
lagscout_add_test(test_dumppath_host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_dumppath_host.cpp
  REGISTRY
  SHARDS 3
  TIMEOUT 900)
add_dependencies(test_dumppath_host faultsnap hostapp vintrasdk)

# The dump program's owner: command line, sliced wait, kill and reaping.
lagscout_add_test(test_childprocess
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_childprocess.cpp
  LIBS lagscout_core
  TIMEOUT 1800)
add_dependencies(test_childprocess faultsnap)
