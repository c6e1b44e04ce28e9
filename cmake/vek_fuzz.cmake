# Fuzz targets: files that define LLVMFuzzerTestOneInput.
#
#   vek_fuzz_target(NAME <name> SOURCE <target.cpp> DEPS <libs...> CORPUS <folder>)
#
# In a test build each target is replayed in ctest over its checked-in seed
# corpus by cmake/fuzz_replay_main.cpp, with the build's own sanitizers. With
# VEK_FUZZ=ON (clang, see docs/fuzzing.md) each also gets a libFuzzer program,
# <name>_libfuzzer, for fuzzing longer than the replay.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/vek_boundaries.cmake)

option(VEK_FUZZ "Build libFuzzer programs of the fuzz targets (clang only)" OFF)

function(vek_fuzz_target)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS" "DEPS" ${ARGN})
  vek_boundaries_record_fuzz_target(${F_NAME} "${F_DEPS}")
  if(VEK_BUILD_TESTS)
    add_executable(${F_NAME} ${F_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
    set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
  if(VEK_FUZZ)
    add_executable(${F_NAME}_libfuzzer ${F_SOURCE})
    target_link_libraries(${F_NAME}_libfuzzer PRIVATE ${F_DEPS})
    target_compile_options(${F_NAME}_libfuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME}_libfuzzer PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# Every fuzz/fuzz_<name>.cpp of the calling folder, each replayed over its
# seeds in fuzz/corpus/<name>/, as the target <PREFIX>_fuzz_<name>.
#
#   vek_fuzz_folder(PREFIX <prefix> DEPS <libs...>)
function(vek_fuzz_folder)
  cmake_parse_arguments(F "" "PREFIX" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
  foreach(_f IN LISTS _sources)
    get_filename_component(_name ${_f} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" _target ${_name})
    vek_fuzz_target(NAME ${F_PREFIX}_fuzz_${_target} SOURCE ${_f} DEPS ${F_DEPS}
                    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${_target})
  endforeach()
endfunction()
