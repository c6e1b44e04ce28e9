# One folder is one module: its .cpp files (not those of sub-folders) make one
# static library, and its tests/ folder, when present, makes one test program.
#
#   vek_module(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Called from the folder's own CMakeLists.txt. DEPS names every module the
# folder's files include from, TEST_DEPS what its tests include on top
# (test_support, a module above it); the boundaries test holds both to that
# (cmake/vek_boundaries.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/vek_boundaries.cmake)

function(vek_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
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
      set(_properties TIMEOUT 120)
      foreach(_t IN LISTS _tests _test_headers)
        file(STRINGS ${_t} _threads
             REGEX "TEST(_F|_P)?\\(Stress|std::thread|std::jthread|std::async|pthread_create|wxThread")
        if(_threads)
          add_dependencies(vek_stress ${M_NAME}_tests)
          list(APPEND _properties LABELS threads)
          break()
        endif()
      endforeach()
      # Suites named Slow* wait out fixed protocol times of seconds: they carry
      # the label "slow" (still run by default; -LE slow leaves them out).
      # Discovery gives a test one label, so in a program that starts threads
      # they keep "threads", which the ThreadSanitizer run selects by.
      set(_slow_lines "")
      foreach(_t IN LISTS _tests)
        file(STRINGS ${_t} _slow_lines REGEX "TEST(_F|_P)?\\(Slow")
        if(_slow_lines)
          break()
        endif()
      endforeach()
      if(_slow_lines)
        set(_slow_properties TIMEOUT 300 LABELS slow)
        if(threads IN_LIST _properties)
          set(_slow_properties TIMEOUT 300 LABELS threads)
        endif()
        gtest_discover_tests(${M_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             TEST_FILTER "-Slow*" PROPERTIES ${_properties})
        gtest_discover_tests(${M_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             TEST_FILTER "Slow*" PROPERTIES ${_slow_properties})
      else()
        gtest_discover_tests(${M_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             PROPERTIES ${_properties})
      endif()
    endif()
  endif()
endfunction()
