# SPDX-License-Identifier: MIT
# Warnings on for everything built here, and fatal through CMake's own
# switch: on unless the one configuring says otherwise. A distribution or
# firmware build whose newer compiler warns where ours does not passes
# -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF (or `cmake --compile-no-warning-as-error`).
if(NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()
add_compile_options(
  -Wall -Wextra -Wformat=2 -Wshadow -Wconversion -Wsign-conversion -Wundef
  -Wcast-qual -Wnull-dereference
  $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>
)
