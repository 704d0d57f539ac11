# SPDX-License-Identifier: MIT
# The C library the program is built against, in VORLUNE_LIBC: glibc or
# musl (the two this project builds and tests against; musl defines no
# macro of its own, so any C library that is not glibc counts as musl).
# The C and C++ compilers must see the same one: a C++ compiler left on
# glibc's headers in a musl build (its flags replaced) stops here.
include(CheckCSourceCompiles)
include(CheckCXXSourceCompiles)
set(vorlune_glibc_test "#include <limits.h>\n#ifndef __GLIBC__\n#error not glibc\n#endif\nint main(void) { return 0; }\n")
set(CMAKE_REQUIRED_QUIET ON)
check_c_source_compiles("${vorlune_glibc_test}" VORLUNE_C_SEES_GLIBC)
check_cxx_source_compiles("${vorlune_glibc_test}" VORLUNE_CXX_SEES_GLIBC)
unset(CMAKE_REQUIRED_QUIET)
if(NOT VORLUNE_C_SEES_GLIBC STREQUAL VORLUNE_CXX_SEES_GLIBC)
  message(FATAL_ERROR "The C compiler (${CMAKE_C_COMPILER}) and the C++ compiler "
    "(${CMAKE_CXX_COMPILER}) see different C libraries: the program's C and C++ objects "
    "would not fit together. For musl, use a preset or toolchain file of cmake/toolchains.")
endif()
if(VORLUNE_C_SEES_GLIBC)
  set(VORLUNE_LIBC glibc)
else()
  set(VORLUNE_LIBC musl)
endif()
message(STATUS "C library: ${VORLUNE_LIBC}")
