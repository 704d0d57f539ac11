# SPDX-License-Identifier: MIT
# The version in the binary, as a string that `strings vorlune.cgi | grep`
# finds on a device: the program takes no arguments, so it has no
# --version. A constant array in .rodata: no code runs for it.
function(vorlune_add_version_string target)
  set(source ${CMAKE_BINARY_DIR}/generated/vorlune_version.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT
       "// Generated from the project's version.\nextern const char vorlune_version[];\n[[gnu::used]] const char vorlune_version[] = \"${target} ${PROJECT_VERSION}\";\n")
  target_sources(${target} PRIVATE ${source})
endfunction()
