# SPDX-License-Identifier: MIT
# Sanitizer builds, for tests only: VORLUNE_SANITIZE=address,undefined.
# Any report aborts the run, so a test cannot pass over one.
set(VORLUNE_SANITIZE "" CACHE STRING "Sanitizers to build with, such as address,undefined")
if(VORLUNE_SANITIZE)
  add_compile_options(-fsanitize=${VORLUNE_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VORLUNE_SANITIZE} -fno-sanitize-recover=all)
endif()
