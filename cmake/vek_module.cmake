# One folder is one module: its .cpp files (not those of sub-folders) make one
# static library, and its tests/ folder, when present, makes one test program.
#
#   vek_module(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>]
#              [THREADS_TESTS <Suite.Test|Suite.*...>])
#
# Called from the folder's own CMakeLists.txt. DEPS names every module the
# folder's files include from, TEST_DEPS what its tests include on top
# (test_support, a module above it); the boundaries test holds both to that
# (cmake/vek_boundaries.cmake). THREADS_TESTS names the tests (TEST or
# TEST_F) that start threads in a program whose sources do not show it
# (they start them through the code under test): those alone carry the label
# "threads", and the program joins vek_stress.
include(${CMAKE_CURRENT_LIST_DIR}/vek_boundaries.cmake)

# One discovery of a test program's cases: those the RUN patterns name (all
# when none) but those SKIP names (GoogleTest filter patterns), with the
# properties; LIST names the variable that holds their names when ctest runs.
function(_vek_discover target)
  cmake_parse_arguments(D "" "LIST" "RUN;SKIP;PROPERTIES" ${ARGN})
  list(JOIN D_RUN ":" _filter)
  if(D_SKIP)
    list(JOIN D_SKIP ":" _skip)
    string(APPEND _filter "-${_skip}")
  endif()
  set(_args DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  if(_filter)
    list(APPEND _args TEST_FILTER "${_filter}")
  endif()
  if(D_LIST)
    list(APPEND _args TEST_LIST ${D_LIST})
  endif()
  gtest_discover_tests(${target} ${_args} PROPERTIES ${D_PROPERTIES})
endfunction()

function(vek_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;THREADS_TESTS" ${ARGN})
  vek_boundaries_record_module(${M_NAME} "${M_DEPS}" "${M_TEST_DEPS}")
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_srcs)
    add_library(${M_NAME} STATIC ${_srcs})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    # A module whose sources are all inline headers.
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  if(VEK_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(_tests)
      add_executable(${M_NAME}_tests ${_tests})
      target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      # PRE_TEST: the list of cases is read when ctest runs, so building never runs a test.
      # A program whose tests start threads (std::thread, pthread_create,
      # wxThread; or hold Stress* suites) also runs under ThreadSanitizer: the vek_stress target builds just those
      # programs, and their tests carry the label "threads".
      file(GLOB _test_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.h)
      set(_threads_program OFF)
      foreach(_t IN LISTS _tests _test_headers)
        file(STRINGS ${_t} _threads
             REGEX "TEST(_F|_P)?\\(Stress|std::thread|std::jthread|std::async|pthread_create|wxThread")
        if(_threads)
          set(_threads_program ON)
          break()
        endif()
      endforeach()
      # Suites named Slow* wait out fixed protocol times of seconds: they carry
      # the label "slow" (still run by default; -LE slow leaves them out).
      set(_slow OFF)
      foreach(_t IN LISTS _tests)
        file(STRINGS ${_t} _slow_lines REGEX "TEST(_F|_P)?\\(Slow")
        if(_slow_lines)
          set(_slow ON)
          break()
        endif()
      endforeach()
      # The named tests, split by whether they are slow too. A name that no
      # test has stops the configuration, so that a renamed test does not
      # silently leave the ThreadSanitizer run.
      set(_threads_fast "")
      set(_threads_slow "")
      if(M_THREADS_TESTS AND NOT _threads_program)
        set(_sources "")
        foreach(_t IN LISTS _tests)
          file(READ ${_t} _text)
          string(APPEND _sources "${_text}")
        endforeach()
        foreach(_name IN LISTS M_THREADS_TESTS)
          if(NOT _name MATCHES "^([A-Za-z0-9_]+)\\.([A-Za-z0-9_]+|\\*)$")
            message(FATAL_ERROR "${M_NAME}: THREADS_TESTS takes Suite.Test or Suite.*, not ${_name}")
          endif()
          set(_case "${CMAKE_MATCH_2}")
          if(_case STREQUAL "*")
            set(_case "[A-Za-z0-9_]+")
          endif()
          if(NOT _sources MATCHES "TEST(_F)?\\(${CMAKE_MATCH_1},[ \t\r\n]*${_case}\\)")
            message(FATAL_ERROR "${M_NAME}: no test ${_name} in ${CMAKE_CURRENT_SOURCE_DIR}/tests")
          endif()
          if(_name MATCHES "^Slow")
            list(APPEND _threads_slow ${_name})
          else()
            list(APPEND _threads_fast ${_name})
          endif()
        endforeach()
      endif()
      if(_threads_program OR M_THREADS_TESTS)
        add_dependencies(vek_stress ${M_NAME}_tests)
      endif()
      # One discovery per set of labels, their filters apart, so that each
      # test is there once. Discovery sets one value per property, so the
      # tests that are slow and start threads get their two labels from an
      # include file that runs after the discovered lists.
      set(_skip "")
      if(_slow)
        set(_skip "Slow*")
      endif()
      set(_plain_labels "")
      if(_threads_program)
        set(_plain_labels LABELS threads)
      endif()
      _vek_discover(${M_NAME}_tests SKIP ${_skip} ${_threads_fast}
                    PROPERTIES TIMEOUT 120 ${_plain_labels})
      if(_threads_fast)
        _vek_discover(${M_NAME}_tests RUN ${_threads_fast} PROPERTIES TIMEOUT 120 LABELS threads)
      endif()
      if(_slow AND _threads_program)
        _vek_discover(${M_NAME}_tests RUN "Slow*" LIST ${M_NAME}_slow_threads PROPERTIES TIMEOUT 300)
      elseif(_slow)
        _vek_discover(${M_NAME}_tests RUN "Slow*" SKIP ${_threads_slow}
                      PROPERTIES TIMEOUT 300 LABELS slow)
      endif()
      if(_threads_slow)
        _vek_discover(${M_NAME}_tests RUN ${_threads_slow} LIST ${M_NAME}_slow_threads
                      PROPERTIES TIMEOUT 300)
      endif()
      if((_slow AND _threads_program) OR _threads_slow)
        set(_labels ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}_tests_slow_threads.cmake)
        file(WRITE ${_labels}
             "foreach(_t IN LISTS ${M_NAME}_slow_threads)\n"
             "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"slow;threads\")\n"
             "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
      endif()
    endif()
  endif()
endfunction()
