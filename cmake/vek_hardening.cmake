# Debian's hardening flags (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, and the branch and stack-clash
# protection that later dpkg versions add to it), written out here so that a
# build made without dpkg-buildflags, the package's included, has them: the
# service runs as root and reads datagrams from the network.
#
# The sanitised builds go without: the fortified calls pass by the functions
# AddressSanitizer watches, and its own checks cover what they would.
include_guard(GLOBAL)
include(CheckCXXCompilerFlag)

if(VEK_SANITIZE OR VEK_TSAN)
  set(_vek_harden_default OFF)
else()
  set(_vek_harden_default ON)
endif()
option(VEK_HARDEN "Build with Debian's hardening flags (not with a sanitizer)"
       ${_vek_harden_default})

if(VEK_HARDEN)
  if(VEK_SANITIZE OR VEK_TSAN)
    message(FATAL_ERROR "vek: VEK_HARDEN does not go with VEK_SANITIZE or VEK_TSAN")
  endif()
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # Where the compiler takes them: branch protection is x86's -fcf-protection
  # and arm64's -mbranch-protection.
  foreach(_flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "VEK_HAS${_flag}" _var)
    check_cxx_compiler_flag(${_flag} ${_var})
    if(${_var})
      add_compile_options(${_flag})
    endif()
  endforeach()
  # glibc's checks need optimisation (it warns without): the optimised
  # configurations only. A compiler that defines its own level gives way.
  set(_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options($<${_optimised}:-U_FORTIFY_SOURCE> $<${_optimised}:-D_FORTIFY_SOURCE=2>)
  # Position-independent programs: a shared library keeps CMake's -fPIC.
  set(_type $<TARGET_PROPERTY:TYPE>)
  add_compile_options(
    $<$<NOT:$<OR:$<STREQUAL:${_type},SHARED_LIBRARY>,$<STREQUAL:${_type},MODULE_LIBRARY>>>:-fPIE>)
  add_link_options($<$<STREQUAL:${_type},EXECUTABLE>:-pie> -Wl,-z,relro -Wl,-z,now)
endif()
