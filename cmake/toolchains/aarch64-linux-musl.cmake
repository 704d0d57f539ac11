# SPDX-License-Identifier: MIT
# The device (AArch64 Linux) with musl: Debian's musl-dev:arm64 and its
# aarch64-linux-musl-gcc over the AArch64 cross compiler; see musl.cmake
# for the compilers. Tests run under user-mode emulation, which finds
# musl's loader where musl:arm64 puts it (/lib/ld-musl-aarch64.so.1).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(vorlune_musl_arch aarch64)
set(vorlune_gnu_prefix aarch64-linux-gnu-)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
