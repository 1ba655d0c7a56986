# The thread object: the start of a run and what it resets, the stop and the
# pause between passes.
lagscout_add_test(test_monitorthread SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_monitorthread.cpp LIBS lagscout_core REGISTRY)

# The hang report owner, one report in this process: the host's facts read
# once per report, the same in the event and the documents.
lagscout_add_test(test_hangreport SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hangreport.cpp LIBS lagscout_core REGISTRY)
add_dependencies(test_hangreport qmx korbiel vintrasdk ktracecap)

# The monitor-thread check in the shipped build: its binding before, during
# and after a run, and the counted lines of a wrong caller.
lagscout_add_test(test_threadcheck SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_threadcheck.cpp LIBS lagscout_core REGISTRY)
