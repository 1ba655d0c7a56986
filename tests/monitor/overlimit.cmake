# The over-limit event and the post actions: the decision table in-process,
# the event through the data-collection stand-in, and the whole road in a
# real host under Wine.
lagscout_add_test(test_overlimit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_overlimit.cpp
  LIBS lagscout_core REGISTRY)
