# Checks every quoted #include of the source tree against the module graph.
#
#   cmake -DVEK_SOURCE_DIR=<top of the tree> -DVEK_GRAPH=<build>/vek_module_graph.cmake
#         [-DVEK_EXACT=ON] -P cmake/vek_boundaries_check.cmake
#
# (ctest -L boundaries runs it over the tree and over its fixtures.)
#
# A file belongs to the deepest module folder that holds it: <module>/tests/
# to the module's tests, <module>/fuzz/ to its fuzz targets, everything else
# to the module's library. Folders that are no module but define programs
# (programs/vek_zaz, bench) form a unit of their own. A file may include
#
#   - its own module's headers, whatever its part;
#   - the library headers of the modules in its module's dependency closure
#     (DEPS, followed to the end), a module's library only those of modules
#     it names in DEPS itself; tests also those of TEST_DEPS and their
#     closures; fuzz targets those of what they link; a program folder those
#     of what its programs link;
#   - another module's tests/ only from that module's tests, a fuzz/ folder
#     only from that same folder, and a *_internal.h only from its own module.
#
# An include is resolved from the top of the tree ("platform/vel_error.h"),
# then from the including file's folder; one that resolves to neither is a
# system or generated header and is not checked. Every fault is printed as
# "<file>:<line>: <what>" and the script fails when there is one.
#
# With VEK_EXACT=ON it also fails where DEPS and TEST_DEPS are not exact
# (a module included from without being named, or named without being
# included from); otherwise those are printed as notes.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED VEK_SOURCE_DIR OR NOT DEFINED VEK_GRAPH)
  message(FATAL_ERROR "usage: cmake -DVEK_SOURCE_DIR=<tree> -DVEK_GRAPH=<graph> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
if(NOT EXISTS ${VEK_GRAPH})
  message(FATAL_ERROR "no module graph at ${VEK_GRAPH}: configure the build first")
endif()
include(${VEK_GRAPH})
get_filename_component(VEK_SOURCE_DIR "${VEK_SOURCE_DIR}" ABSOLUTE)

# --- The graph -------------------------------------------------------------------------

# Modules in <names> only, without duplicates.
function(_modules_only out)
  set(_r "")
  foreach(_n IN LISTS ARGN)
    if(_n IN_LIST VEK_GRAPH_MODULES)
      list(APPEND _r ${_n})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _r)
  set(${out} "${_r}" PARENT_SCOPE)
endfunction()

# The modules reachable from <roots> through DEPS, the roots included.
function(_closure out)
  _modules_only(_todo ${ARGN})
  set(_seen "")
  while(_todo)
    list(POP_FRONT _todo _m)
    if(_m IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_m})
    _modules_only(_next ${VEK_GRAPH_DEPS_${_m}})
    list(APPEND _todo ${_next})
  endwhile()
  set(${out} "${_seen}" PARENT_SCOPE)
endfunction()

# Units: "module|<name>" and "program|<dir>", each with its folder; the
# deepest folder holding a file owns it.
set(_units "")
foreach(_m IN LISTS VEK_GRAPH_MODULES)
  set(_unit_dir_module|${_m} "${VEK_GRAPH_DIR_${_m}}")
  list(APPEND _units "module|${_m}")
  _closure(_c ${_m})
  set(_allowed_lib_${_m} "${_c}")
  _modules_only(_c ${VEK_GRAPH_DEPS_${_m}})
  set(_named_lib_${_m} "${_c}")
  _closure(_c ${_m} ${VEK_GRAPH_TEST_DEPS_${_m}})
  set(_allowed_tests_${_m} "${_c}")
  _closure(_c ${_m} ${VEK_GRAPH_FUZZ_DEPS_${_m}})
  set(_allowed_fuzz_${_m} "${_c}")
endforeach()
foreach(_d IN LISTS VEK_GRAPH_PROGRAM_DIRS)
  set(_unit_dir_program|${_d} "${_d}")
  list(APPEND _units "program|${_d}")
  _closure(_c ${VEK_GRAPH_PROGRAM_LIBS_${_d}})
  set(_allowed_program_${_d} "${_c}")
endforeach()

# Sets <out> to "<kind>;<name>;<part>" for the file at <path> (relative to
# the top), or to "" when no unit holds it. Folder answers are cached.
function(_owner out path)
  get_filename_component(_dir "${path}" DIRECTORY)
  if(DEFINED _owner_of_dir_${_dir})
    set(${out} "${_owner_of_dir_${_dir}}" PARENT_SCOPE)
    return()
  endif()
  set(_best "")
  set(_best_len -1)
  foreach(_u IN LISTS _units)
    set(_ud "${_unit_dir_${_u}}")
    string(LENGTH "${_ud}" _len)
    string(FIND "${_dir}/" "${_ud}/" _at)
    if(_len GREATER _best_len AND (_at EQUAL 0 OR "${_ud}" STREQUAL ""))
      set(_best "${_u}")
      set(_best_len ${_len})
    endif()
  endforeach()
  set(_r "")
  if(_best)
    string(REPLACE "|" ";" _parts "${_best}")
    list(GET _parts 0 _kind)
    list(GET _parts 1 _name)
    set(_part lib)
    if(_kind STREQUAL "module")
      set(_ud "${_unit_dir_${_best}}")
      if(_ud STREQUAL "")
        set(_rest "${_dir}/")
      else()
        string(LENGTH "${_ud}/" _cut)
        string(SUBSTRING "${_dir}/" ${_cut} -1 _rest)
      endif()
      if(_rest MATCHES "^tests/")
        set(_part tests)
      elseif(_rest MATCHES "^fuzz/")
        set(_part fuzz)
      endif()
    else()
      set(_part program)
    endif()
    set(_r "${_kind};${_name};${_part}")
  endif()
  set(_owner_of_dir_${_dir} "${_r}" PARENT_SCOPE)
  set(${out} "${_r}" PARENT_SCOPE)
endfunction()

# --- The files -------------------------------------------------------------------------

set(_globs "")
foreach(_u IN LISTS _units)
  set(_ud "${_unit_dir_${_u}}")
  if(_ud STREQUAL "")
    set(_base "${VEK_SOURCE_DIR}")
  else()
    set(_base "${VEK_SOURCE_DIR}/${_ud}")
  endif()
  foreach(_ext h hpp hh c cc cpp cxx inc ipp)
    list(APPEND _globs "${_base}/*.${_ext}")
  endforeach()
endforeach()
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${VEK_SOURCE_DIR}" ${_globs})
list(REMOVE_DUPLICATES _files)
list(SORT _files)

# The line of the first "#include "<inc>"" in <file>, for the report.
function(_line_of out file inc)
  file(READ "${VEK_SOURCE_DIR}/${file}" _text)
  string(FIND "${_text}" "\"${inc}\"" _at)
  set(_line 0)
  if(_at GREATER_EQUAL 0)
    string(SUBSTRING "${_text}" 0 ${_at} _before)
    string(REGEX MATCHALL "\n" _breaks "${_before}")
    list(LENGTH _breaks _n)
    math(EXPR _line "${_n} + 1")
  endif()
  set(${out} ${_line} PARENT_SCOPE)
endfunction()

set(_faults "")
macro(_fault file inc what)
  _line_of(_ln "${file}" "${inc}")
  list(APPEND _faults "${file}:${_ln}: ${what}")
endmacro()

foreach(_f IN LISTS _files)
  _owner(_from "${_f}")
  if(NOT _from)
    continue()
  endif()
  list(GET _from 0 _from_kind)
  list(GET _from 1 _from_name)
  list(GET _from 2 _from_part)
  if(_from_kind STREQUAL "program")
    set(_allowed "${_allowed_program_${_from_name}}")
  else()
    set(_allowed "${_allowed_${_from_part}_${_from_name}}")
  endif()
  get_filename_component(_f_dir "${_f}" DIRECTORY)

  file(STRINGS "${VEK_SOURCE_DIR}/${_f}" _incs REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(_line IN LISTS _incs)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" _inc "${_line}")
    if(EXISTS "${VEK_SOURCE_DIR}/${_inc}" AND NOT IS_DIRECTORY "${VEK_SOURCE_DIR}/${_inc}")
      set(_target "${_inc}")
    elseif(EXISTS "${VEK_SOURCE_DIR}/${_f_dir}/${_inc}")
      cmake_path(SET _target NORMALIZE "${_f_dir}/${_inc}")
      if(_target MATCHES "^\\.\\./")
        _fault("${_f}" "${_inc}" "includes ${_inc}, which lies outside the tree")
        continue()
      endif()
    else()
      continue()  # a system or generated header
    endif()
    _owner(_to "${_target}")
    if(NOT _to)
      _fault("${_f}" "${_inc}" "includes ${_target}, which belongs to no module")
      continue()
    endif()
    list(GET _to 0 _to_kind)
    list(GET _to 1 _to_name)
    list(GET _to 2 _to_part)
    set(_same_unit FALSE)
    if(_to_kind STREQUAL _from_kind AND _to_name STREQUAL _from_name)
      set(_same_unit TRUE)
    endif()
    get_filename_component(_to_file "${_target}" NAME)

    if(_to_kind STREQUAL "program")
      if(NOT _same_unit)
        _fault("${_f}" "${_inc}" "includes ${_target}, a file of the programs in ${_to_name}")
      endif()
    elseif(_to_part STREQUAL "tests")
      if(NOT _same_unit)
        _fault("${_f}" "${_inc}" "includes ${_target}, a test file of ${_to_name} (what tests share belongs in test_support)")
      elseif(NOT _from_part STREQUAL "tests")
        _fault("${_f}" "${_inc}" "includes ${_target}, a test file of ${_to_name}, which only its tests may include")
      endif()
    elseif(_to_part STREQUAL "fuzz")
      if(NOT (_same_unit AND _from_part STREQUAL "fuzz"))
        _fault("${_f}" "${_inc}" "includes ${_target}, from the fuzz folder of ${_to_name}")
      endif()
    elseif(_to_file MATCHES "_internal\\.h$" AND NOT _same_unit)
      _fault("${_f}" "${_inc}" "includes ${_target}, internal to ${_to_name}")
    elseif(NOT _same_unit AND NOT _to_name IN_LIST _allowed)
      if(_from_kind STREQUAL "program")
        set(_who "the programs in ${_from_name} link")
      elseif(_from_part STREQUAL "tests")
        set(_who "the tests of ${_from_name} depend on (DEPS and TEST_DEPS)")
      elseif(_from_part STREQUAL "fuzz")
        set(_who "the fuzz targets of ${_from_name} depend on")
      else()
        set(_who "${_from_name} depends on (DEPS)")
      endif()
      _fault("${_f}" "${_inc}" "includes ${_target} of ${_to_name}, which is not among the modules ${_who}")
    elseif(_from_kind STREQUAL "module" AND _from_part STREQUAL "lib" AND NOT _same_unit AND
           NOT _to_name IN_LIST _named_lib_${_from_name})
      # Reachable, but only through another module's DEPS: a module names
      # every module it includes from, so that dropping a dependency of that
      # other module cannot break it.
      _fault("${_f}" "${_inc}" "includes ${_target} of ${_to_name}, which ${_from_name} reaches only through another module: name it in DEPS")
    endif()

    # What each part includes from, for the exactness notes: another
    # module's library headers only, which a DEPS entry is for.
    if(_from_kind STREQUAL "module" AND _to_kind STREQUAL "module" AND NOT _same_unit AND
       _to_part STREQUAL "lib" AND NOT _to_file MATCHES "_internal\\.h$")
      if(_from_part STREQUAL "tests")
        list(APPEND _used_tests_${_from_name} ${_to_name})
      elseif(_from_part STREQUAL "lib")
        list(APPEND _used_lib_${_from_name} ${_to_name})
      endif()
    endif()
  endforeach()
endforeach()

# --- Exact DEPS ------------------------------------------------------------------------

set(_notes "")
foreach(_m IN LISTS VEK_GRAPH_MODULES)
  _modules_only(_deps ${VEK_GRAPH_DEPS_${_m}})
  _modules_only(_test_deps ${VEK_GRAPH_TEST_DEPS_${_m}})
  set(_used "${_used_lib_${_m}}")
  set(_used_t "${_used_tests_${_m}}")
  list(REMOVE_DUPLICATES _used)
  list(REMOVE_DUPLICATES _used_t)
  foreach(_u IN LISTS _used)
    # One it reaches is a fault of the file already.
    if(NOT _u IN_LIST _deps AND NOT _u IN_LIST _allowed_lib_${_m})
      list(APPEND _notes "${_m} includes from ${_u} without naming it in DEPS")
    endif()
  endforeach()
  foreach(_d IN LISTS _deps)
    if(NOT _d IN_LIST _used)
      if(_d IN_LIST _used_t)
        list(APPEND _notes "${_m} names ${_d} in DEPS, but only its tests include from it (TEST_DEPS)")
      else()
        list(APPEND _notes "${_m} names ${_d} in DEPS, but includes nothing from it")
      endif()
    endif()
  endforeach()
  foreach(_u IN LISTS _used_t)
    if(NOT _u IN_LIST _deps AND NOT _u IN_LIST _test_deps)
      list(APPEND _notes "the tests of ${_m} include from ${_u} without naming it in DEPS or TEST_DEPS")
    endif()
  endforeach()
  foreach(_d IN LISTS _test_deps)
    if(NOT _d IN_LIST _used_t)
      list(APPEND _notes "${_m} names ${_d} in TEST_DEPS, but its tests include nothing from it")
    endif()
  endforeach()
endforeach()

# --- Report ----------------------------------------------------------------------------

list(LENGTH _files _nfiles)
list(LENGTH _faults _nfaults)
list(LENGTH _notes _nnotes)
foreach(_n IN LISTS _notes)
  if(VEK_EXACT)
    message("${_n}")
  else()
    message("note: ${_n}")
  endif()
endforeach()
foreach(_x IN LISTS _faults)
  message("${_x}")
endforeach()
if(_nfaults GREATER 0 OR (VEK_EXACT AND _nnotes GREATER 0))
  message(FATAL_ERROR "module boundaries: ${_nfaults} faults and ${_nnotes} inexact dependencies in ${_nfiles} files")
endif()
message("module boundaries: ${_nfiles} files, no faults")
