# Fuzz targets (files that define LLVMFuzzerTestOneInput), replayed in ctest
# over a checked-in seed corpus by cmake/fuzz_replay_main.cpp, with the build's
# own sanitizers. Called from a module's CMakeLists.txt, test builds only:
#
#   vek_fuzz_replay(NAME <test and program> SOURCE <target.cpp> DEPS <libs...>
#                   CORPUS <folder>)
include_guard(GLOBAL)

function(vek_fuzz_replay)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS" "DEPS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
