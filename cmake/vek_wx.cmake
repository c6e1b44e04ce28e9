# wxWidgets through Debian's wx-config, as two imported targets:
#
#   Wx::base   the base library alone (threads, strings, events, config,
#              processes): its programs link no GTK
#   Wx::core   the core library on top (bitmaps, images, controls, dialogs)
#
# Both carry the same compile flags, so that a module on the base library can
# be used by one on the core library; a module that must stay off the core
# library also compiles its own sources with wxUSE_GUI=0 (vek_wx_base_only).
#
# Included by the settings application's modules; the targets are global so
# that every later module sees them.
include_guard(GLOBAL)

find_program(VEK_WX_CONFIG NAMES wx-config REQUIRED)

function(_vek_wx_target name components)
  execute_process(COMMAND ${VEK_WX_CONFIG} --cxxflags ${components}
                  OUTPUT_VARIABLE _cflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${VEK_WX_CONFIG} --libs ${components}
                  OUTPUT_VARIABLE _libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(_cflags UNIX_COMMAND "${_cflags}")
  separate_arguments(_libs UNIX_COMMAND "${_libs}")
  set(_includes "")
  set(_definitions "")
  set(_options "")
  foreach(_f IN LISTS _cflags)
    if(_f STREQUAL "-DwxUSE_GUI=0")
      continue()
    elseif(_f MATCHES "^-I(.+)")
      list(APPEND _includes "${CMAKE_MATCH_1}")
    elseif(_f MATCHES "^-D(.+)")
      list(APPEND _definitions "${CMAKE_MATCH_1}")
    else()
      list(APPEND _options "${_f}")
    endif()
  endforeach()
  set(_link_dirs "")
  set(_link "")
  foreach(_f IN LISTS _libs)
    if(_f MATCHES "^-L(.+)")
      list(APPEND _link_dirs "${CMAKE_MATCH_1}")
    elseif(_f MATCHES "^-l(.+)")
      list(APPEND _link "${CMAKE_MATCH_1}")
    else()
      list(APPEND _link "${_f}")
    endif()
  endforeach()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  # Imported include folders count as system ones: the toolkit's own
  # warnings stay out of -Werror.
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_includes}"
    INTERFACE_COMPILE_DEFINITIONS "${_definitions}"
    INTERFACE_COMPILE_OPTIONS "${_options}"
    INTERFACE_LINK_DIRECTORIES "${_link_dirs}"
    INTERFACE_LINK_LIBRARIES "${_link}")
endfunction()

_vek_wx_target(Wx::base base)
_vek_wx_target(Wx::core "core,base")

# The target's own sources see no window class of the toolkit.
function(vek_wx_base_only target)
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    target_compile_definitions(${target} PRIVATE wxUSE_GUI=0)
  endif()
endfunction()
