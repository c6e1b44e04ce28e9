# The boundaries check over its fixture tree (cmake/boundaries_fixtures):
# with the clean graph it must pass, with exact dependencies too; with the
# graph that adds the module of planted faults it must fail, reporting each
# planted fault (planted_faults.txt, file:line and the include) and nothing
# else, and name the module's inexact dependencies.
#
#   cmake -DVEK_FIXTURES=cmake/boundaries_fixtures -DVEK_CHECK=cmake/vek_boundaries_check.cmake
#         -P cmake/vek_boundaries_selftest.cmake
cmake_minimum_required(VERSION 3.25)

set(_problems "")

function(_run graph exact rc_var out_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DVEK_SOURCE_DIR=${VEK_FIXTURES}/tree
                          -DVEK_GRAPH=${VEK_FIXTURES}/${graph} -DVEK_EXACT=${exact} -P ${VEK_CHECK}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${rc_var} ${_rc} PARENT_SCOPE)
  set(${out_var} "${_out}${_err}" PARENT_SCOPE)
endfunction()

_run(clean.cmake ON _rc _out)
if(NOT _rc EQUAL 0)
  list(APPEND _problems "the clean tree fails the check:\n${_out}")
endif()

_run(planted.cmake OFF _rc _out)
if(_rc EQUAL 0)
  list(APPEND _problems "the planted tree passes the check")
endif()
file(STRINGS ${VEK_FIXTURES}/planted_faults.txt _expected)
foreach(_e IN LISTS _expected)
  string(FIND "${_out}" "${_e}" _at)
  if(_at LESS 0)
    list(APPEND _problems "not reported: ${_e}")
  endif()
endforeach()
string(REGEX MATCHALL "(^|\n)[^ \n:]+:[0-9]+: includes " _reported "${_out}")
list(LENGTH _reported _n_reported)
list(LENGTH _expected _n_expected)
if(NOT _n_reported EQUAL _n_expected)
  list(APPEND _problems "${_n_reported} faults reported, ${_n_expected} planted")
endif()
foreach(_note "note: bad names mid in DEPS, but includes nothing from it"
              "note: bad includes from top without naming it in DEPS")
  string(FIND "${_out}" "${_note}" _at)
  if(_at LESS 0)
    list(APPEND _problems "not noted: ${_note}")
  endif()
endforeach()

if(_problems)
  string(REPLACE ";" "\n" _text "${_problems}")
  message(FATAL_ERROR "boundaries check self-test:\n${_text}\n--- output over the planted tree ---\n${_out}")
endif()
message("boundaries check self-test: the clean tree passes, the ${_n_expected} planted faults are reported")
