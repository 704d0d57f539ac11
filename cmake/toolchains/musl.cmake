# SPDX-License-Identifier: MIT
# Shared part of the musl toolchain files (x86_64-linux-musl.cmake,
# aarch64-linux-musl.cmake), which set vorlune_musl_arch (the musl
# architecture name) and vorlune_gnu_prefix (Debian's GCC for that
# architecture, "" or "aarch64-linux-gnu-") before including it.
#
# Debian has GCC's C side for musl (musl-tools' musl-gcc: GCC with a specs
# file that puts musl's headers, start files and loader in place of
# glibc's) but no C++ toolchain for it. The program needs no C++ runtime,
# only the compiler, so the C++ side is GCC's own g++ with that same specs
# file, plus libstdc++'s header folders. Why that is sound:
# - every C header either language sees is musl's, through the one specs
#   file; g++ adds nothing of glibc's (-nostdinc comes with the specs);
# - what the program takes from libstdc++'s headers is header-only
#   (std::unique_ptr, and the <cstdlib>-style wrappers, which are
#   using-declarations of musl's own functions). Those headers were
#   configured for glibc: a name they expect and musl lacks is a compile
#   error, never a silently different binary. Their one glibc test,
#   __GLIBC_PREREQ in bits/os_defines.h, is answered "no glibc of any
#   version", which is true and picks their generic branches (they only
#   concern threads, gets and isinf, none of which the program uses);
# - every binary, C++ ones included, is linked by GCC's C driver with the
#   specs, that is by musl-gcc: libstdc++ is never on the link line, so a
#   reference into the C++ runtime fails the link instead of pulling in a
#   glibc library. elf_facts checks the result (musl's loader and libc.so,
#   no C++ runtime).
set(CMAKE_SYSTEM_NAME Linux)
set(vorlune_musl_specs /usr/lib/${vorlune_musl_arch}-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${vorlune_musl_specs})
  message(FATAL_ERROR "${vorlune_musl_specs} is missing: the musl build needs Debian's "
    "musl-tools and musl-dev for ${vorlune_musl_arch} (./dev test installs them)")
endif()
if(vorlune_gnu_prefix)
  set(CMAKE_C_COMPILER ${vorlune_musl_arch}-linux-musl-gcc)
else()
  set(CMAKE_C_COMPILER musl-gcc)
endif()
set(CMAKE_CXX_COMPILER ${vorlune_gnu_prefix}g++)
# The binary tools of that GCC (musl-gcc's name gives CMake no prefix).
foreach(tool ar ranlib nm strip objcopy objdump readelf)
  string(TOUPPER ${tool} name)
  find_program(CMAKE_${name} ${vorlune_gnu_prefix}${tool})
endforeach()

# libstdc++'s header folders, as g++ itself lists them.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE vorlune_search RESULT_VARIABLE vorlune_status)
if(NOT vorlune_status EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not run: the musl build needs it for C++")
endif()
string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*" "\\1"
       vorlune_search "${vorlune_search}")
string(REPLACE "\n" ";" vorlune_search "${vorlune_search}")
set(vorlune_cxx_headers "")
foreach(folder IN LISTS vorlune_search)
  string(STRIP "${folder}" folder)
  if(folder MATCHES "/c\\+\\+/")
    file(REAL_PATH "${folder}" folder)
    string(APPEND vorlune_cxx_headers " -isystem ${folder}")
  endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT
    "-specs=${vorlune_musl_specs}${vorlune_cxx_headers} '-D__GLIBC_PREREQ(major,minor)=0'")
set(vorlune_c_driver ${vorlune_gnu_prefix}gcc)
set(CMAKE_CXX_LINK_EXECUTABLE
    "${vorlune_c_driver} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_CREATE_SHARED_LIBRARY
    "${vorlune_c_driver} <CMAKE_SHARED_LIBRARY_CXX_FLAGS> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS> <CMAKE_SHARED_LIBRARY_CREATE_CXX_FLAGS> <SONAME_FLAG><TARGET_SONAME> -o <TARGET> <OBJECTS> <LINK_LIBRARIES>")

# Jansson comes from its source, built with this C compiler (the
# VORLUNE_BUILD_JANSSON option of the presets): never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "")
set(ENV{PKG_CONFIG_PATH} "")
