# The monitor loop's decisions (pure), the properties and metric arithmetic
# with the real readers in this process, and the loop end to end in the
# host application stand-in.
lagscout_add_test(test_monitorloop SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_monitorloop.cpp LIBS lagscout_core)
lagscout_add_test(test_monitorproperties SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_monitorproperties.cpp
  LIBS lagscout_core REGISTRY)
lagscout_add_test(test_monitorhost SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_monitorhost.cpp
  LIBS lagscout_core REGISTRY SHARDS 2 TIMEOUT 600)
add_dependencies(test_monitorhost hostapp lagscout)

# Callbacks the system makes into the library, with allocation failures
# injected inside them, in this (real Windows) process.
lagscout_add_test(test_systemcallbacks SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_systemcallbacks.cpp LIBS lagscout_core)
# The event-loop stamp: its arithmetic over scripted messages, and its
# message hook on threads of this process.
lagscout_add_test(test_eventloopstamp SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_eventloopstamp.cpp LIBS lagscout_core
  REGISTRY)
