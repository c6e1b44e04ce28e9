# Module boundaries the build enforces.
#
# vek_module records each module's folder, DEPS and TEST_DEPS as it is
# defined; vek_boundaries_check(), called once after every folder has been
# added, writes that graph to <build>/vek_module_graph.cmake together with
# the folders that hold programs and the libraries those link, and registers
# two tests (label "boundaries"):
#
#   boundaries           cmake/vek_boundaries_check.cmake over the source tree
#   boundaries_fixtures  the same check over cmake/boundaries_fixtures, where
#                        it must pass on the clean tree and report exactly the
#                        planted faults of the other
#
# Because the graph is written from the vek_module calls themselves, the
# check cannot drift from what the build links.
include_guard(GLOBAL)

function(vek_boundaries_record_module name deps test_deps)
  file(RELATIVE_PATH _dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY VEK_BOUNDARIES_MODULES ${name})
  set_property(GLOBAL PROPERTY VEK_BOUNDARIES_DIR_${name} "${_dir}")
  set_property(GLOBAL PROPERTY VEK_BOUNDARIES_DEPS_${name} "${deps}")
  set_property(GLOBAL PROPERTY VEK_BOUNDARIES_TEST_DEPS_${name} "${test_deps}")
endfunction()

# A fuzz target may link more than its module; its folder may then include
# from those too.
function(vek_boundaries_record_fuzz_target name deps)
  set_property(GLOBAL APPEND PROPERTY VEK_BOUNDARIES_FUZZ_TARGETS ${name})
  set_property(DIRECTORY APPEND PROPERTY VEK_BOUNDARIES_FUZZ_DEPS ${deps})
endfunction()

# Folders below `dir` (itself included) that are not modules and define
# executables, each with the libraries its executables link (global
# properties VEK_BOUNDARIES_PROGRAM_DIRS and VEK_BOUNDARIES_PROGRAM_LIBS_<dir>).
# A module's test and fuzz programs are not programs of their own.
function(_vek_boundaries_programs dir module_dirs)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${dir})
  if(NOT _rel IN_LIST module_dirs)
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(_fuzz GLOBAL PROPERTY VEK_BOUNDARIES_FUZZ_TARGETS)
    set(_libs "")
    set(_has_program FALSE)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(NOT _type STREQUAL "EXECUTABLE" OR _t IN_LIST _fuzz)
        continue()
      endif()
      set(_has_program TRUE)
      get_target_property(_linked ${_t} LINK_LIBRARIES)
      if(_linked)
        list(APPEND _libs ${_linked})
      endif()
    endforeach()
    if(_has_program)
      list(REMOVE_DUPLICATES _libs)
      set_property(GLOBAL APPEND PROPERTY VEK_BOUNDARIES_PROGRAM_DIRS "${_rel}")
      set_property(GLOBAL PROPERTY VEK_BOUNDARIES_PROGRAM_LIBS_${_rel} "${_libs}")
    endif()
  endif()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_s IN LISTS _subdirs)
    _vek_boundaries_programs(${_s} "${module_dirs}")
  endforeach()
endfunction()

function(vek_boundaries_check)
  get_property(_modules GLOBAL PROPERTY VEK_BOUNDARIES_MODULES)
  set(_text "# Written by cmake/vek_boundaries.cmake at configure time; read by\n")
  string(APPEND _text "# cmake/vek_boundaries_check.cmake.\n")
  string(APPEND _text "set(VEK_GRAPH_MODULES \"${_modules}\")\n")
  foreach(_m IN LISTS _modules)
    get_property(_dir GLOBAL PROPERTY VEK_BOUNDARIES_DIR_${_m})
    get_property(_deps GLOBAL PROPERTY VEK_BOUNDARIES_DEPS_${_m})
    get_property(_test_deps GLOBAL PROPERTY VEK_BOUNDARIES_TEST_DEPS_${_m})
    get_property(_fuzz_deps DIRECTORY ${CMAKE_SOURCE_DIR}/${_dir} PROPERTY VEK_BOUNDARIES_FUZZ_DEPS)
    string(APPEND _text "set(VEK_GRAPH_DIR_${_m} \"${_dir}\")\n")
    string(APPEND _text "set(VEK_GRAPH_DEPS_${_m} \"${_deps}\")\n")
    string(APPEND _text "set(VEK_GRAPH_TEST_DEPS_${_m} \"${_test_deps}\")\n")
    string(APPEND _text "set(VEK_GRAPH_FUZZ_DEPS_${_m} \"${_fuzz_deps}\")\n")
  endforeach()
  set(_module_dirs "")
  foreach(_m IN LISTS _modules)
    get_property(_dir GLOBAL PROPERTY VEK_BOUNDARIES_DIR_${_m})
    list(APPEND _module_dirs "${_dir}")
  endforeach()
  _vek_boundaries_programs(${CMAKE_SOURCE_DIR} "${_module_dirs}")
  get_property(_program_dirs GLOBAL PROPERTY VEK_BOUNDARIES_PROGRAM_DIRS)
  string(APPEND _text "set(VEK_GRAPH_PROGRAM_DIRS \"${_program_dirs}\")\n")
  foreach(_d IN LISTS _program_dirs)
    get_property(_libs GLOBAL PROPERTY VEK_BOUNDARIES_PROGRAM_LIBS_${_d})
    string(APPEND _text "set(VEK_GRAPH_PROGRAM_LIBS_${_d} \"${_libs}\")\n")
  endforeach()
  set(_graph ${CMAKE_BINARY_DIR}/vek_module_graph.cmake)
  file(CONFIGURE OUTPUT ${_graph} CONTENT "${_text}" @ONLY)

  if(VEK_BUILD_TESTS)
    add_test(NAME boundaries
             COMMAND ${CMAKE_COMMAND} -DVEK_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DVEK_GRAPH=${_graph}
                     -P ${CMAKE_SOURCE_DIR}/cmake/vek_boundaries_check.cmake)
    add_test(NAME boundaries_fixtures
             COMMAND ${CMAKE_COMMAND} -DVEK_FIXTURES=${CMAKE_SOURCE_DIR}/cmake/boundaries_fixtures
                     -DVEK_CHECK=${CMAKE_SOURCE_DIR}/cmake/vek_boundaries_check.cmake
                     -P ${CMAKE_SOURCE_DIR}/cmake/vek_boundaries_selftest.cmake)
    set_tests_properties(boundaries boundaries_fixtures PROPERTIES LABELS boundaries TIMEOUT 120)
  endif()
endfunction()
