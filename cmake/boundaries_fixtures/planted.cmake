# The clean graph plus the modules of planted faults: "bad", which names mid
# without including from it.
include(${CMAKE_CURRENT_LIST_DIR}/clean.cmake)
list(APPEND VEK_GRAPH_MODULES bad)
set(VEK_GRAPH_DIR_bad "bad")
set(VEK_GRAPH_DEPS_bad "base;mid")
set(VEK_GRAPH_TEST_DEPS_bad "")
set(VEK_GRAPH_FUZZ_DEPS_bad "")
# And "leaf", which names mid only and includes from base, reached through mid.
list(APPEND VEK_GRAPH_MODULES leaf)
set(VEK_GRAPH_DIR_leaf "leaf")
set(VEK_GRAPH_DEPS_leaf "mid")
set(VEK_GRAPH_TEST_DEPS_leaf "")
set(VEK_GRAPH_FUZZ_DEPS_leaf "")
