lagscout_add_test(test_facts SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tst_facts.cpp
  LIBS lagscout_core LOCKS registry)
add_dependencies(test_facts qmx korbiel zyncore)
