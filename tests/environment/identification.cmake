# Which application is monitored, its own argument group, and the two
# start-up status events (registry: the suite's plug-in settings).
lagscout_add_test(test_identification SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_identification.cpp
                  LIBS lagscout_core REGISTRY)
