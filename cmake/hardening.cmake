# SPDX-License-Identifier: MIT
# Hardening for every binary: position independent executables, full RELRO
# with immediate binding, a non-executable stack, the stack protector, and
# fortified libc calls wherever the optimiser runs.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

# _FORTIFY_SOURCE=2 only where nobody chose a level: a distribution's flags
# or its compiler (a wrapper or a built-in default) may ask for 3, and
# that choice stands.
function(vorlune_fortify_chosen out)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  foreach(lang C CXX)
    if("${CMAKE_${lang}_FLAGS} ${CMAKE_${lang}_FLAGS_${config}}" MATCHES "_FORTIFY_SOURCE")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  include(CheckCSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -O2)
  set(CMAKE_REQUIRED_QUIET ON)
  check_c_source_compiles("#ifndef _FORTIFY_SOURCE\n#error none\n#endif\nint main(void) { return 0; }"
                          VORLUNE_COMPILER_SETS_FORTIFY)
  set(${out} ${VORLUNE_COMPILER_SETS_FORTIFY} PARENT_SCOPE)
endfunction()
vorlune_fortify_chosen(fortify_chosen)
if(NOT fortify_chosen)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
