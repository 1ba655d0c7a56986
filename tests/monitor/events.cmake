lagscout_add_test(test_events SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_events.cpp
  LIBS lagscout_core REGISTRY)
add_dependencies(test_events hostapp qmx korbiel zyncore)
