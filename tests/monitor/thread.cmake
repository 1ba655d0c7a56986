# The thread object: the start of a run and what it resets, the stop and the
# pause between passes.
lagscout_add_test(test_monitorthread SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_monitorthread.cpp LIBS lagscout_core REGISTRY)
