# The sanitized build's own defaults for UndefinedBehaviorSanitizer
# (cmake/vek_sanitizer_defaults.cpp), compiled into every executable below
# `dir`: the runtime asks the program for them, so each must hold its own.
function(vek_sanitizer_defaults dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      target_sources(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/vek_sanitizer_defaults.cpp)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_s IN LISTS _subdirs)
    vek_sanitizer_defaults(${_s})
  endforeach()
endfunction()
