# SPDX-License-Identifier: MIT
# This machine's architecture (x86_64) with musl in place of glibc: Debian's
# musl-tools and musl-dev. The binaries run here directly, through musl's
# loader; see musl.cmake for the compilers.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(vorlune_musl_arch x86_64)
set(vorlune_gnu_prefix "")
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
