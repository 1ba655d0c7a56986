lagscout_add_test(test_facts SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tst_facts.cpp
  LIBS lagscout_core REGISTRY)
add_dependencies(test_facts qmx korbiel zyncore)
