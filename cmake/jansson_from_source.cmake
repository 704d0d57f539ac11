# SPDX-License-Identifier: MIT
# Jansson 2.14 built from its source archive with a given C compiler and
# installed into a folder of the build tree (prefix /usr), for a C library
# that no package here carries Jansson for (musl). The archive is a test
# tool, never part of the product: it is taken from $VORLUNE_THIRD_PARTY,
# else from ../shared/third_party beside the source tree.
#
# In a project: vorlune_jansson_from_source(ROOT) builds with the project's
# C compiler and points pkg-config at ROOT. As a script, for the tests:
#   cmake -DJANSSON_CC=musl-gcc -DJANSSON_ROOT=DIR [-DJANSSON_SYSTEM_PROCESSOR=aarch64]
#         -P cmake/jansson_from_source.cmake

set(VORLUNE_JANSSON_ARCHIVE_NAME jansson-2.14.tar.gz)

# The archive's path into `out`, or a FATAL_ERROR that says where it was
# looked for.
function(vorlune_jansson_archive out)
  get_filename_component(top "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  if(DEFINED ENV{VORLUNE_THIRD_PARTY} AND NOT "$ENV{VORLUNE_THIRD_PARTY}" STREQUAL "")
    set(folder "$ENV{VORLUNE_THIRD_PARTY}")
  else()
    get_filename_component(folder "${top}/../shared/third_party" ABSOLUTE)
  endif()
  set(archive "${folder}/${VORLUNE_JANSSON_ARCHIVE_NAME}")
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "Jansson's source archive ${archive} is not there: a musl build builds "
      "Jansson from it. Set VORLUNE_THIRD_PARTY to the folder that holds "
      "${VORLUNE_JANSSON_ARCHIVE_NAME}.")
  endif()
  set(${out} "${archive}" PARENT_SCOPE)
endfunction()

# One step of the build in folder WORK, its output added to LOG.
function(vorlune_jansson_step work log)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}"
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  file(APPEND "${log}" "${output}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building Jansson failed (${log}):\n${output}")
  endif()
endfunction()

# Builds and installs Jansson into ROOT/usr with compiler CC, once for a
# given archive and compiler (a stamp records them).
function(vorlune_build_jansson root cc processor)
  vorlune_jansson_archive(archive)
  file(SHA256 "${archive}" digest)
  set(stamp "${root}/.built-from")
  set(wanted "${digest} ${cc} ${processor}")
  if(EXISTS "${stamp}" AND EXISTS "${root}/usr/lib/pkgconfig/jansson.pc")
    file(READ "${stamp}" built)
    if(built STREQUAL wanted)
      return()
    endif()
  endif()
  set(work "${root}.work")
  file(REMOVE_RECURSE "${work}" "${root}")
  file(MAKE_DIRECTORY "${work}")
  set(log "${work}/build.log")
  set(cross "")
  if(processor)
    set(cross -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=${processor})
  endif()
  vorlune_jansson_step("${work}" "${log}" ${CMAKE_COMMAND} -E tar xzf "${archive}")
  vorlune_jansson_step("${work}" "${log}" ${CMAKE_COMMAND} -S jansson-2.14 -B build
    -DCMAKE_C_COMPILER=${cc} ${cross} -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
    -DCMAKE_INSTALL_LIBDIR=lib -DJANSSON_BUILD_SHARED_LIBS=ON -DJANSSON_WITHOUT_TESTS=ON
    -DJANSSON_BUILD_DOCS=OFF -DJANSSON_EXAMPLES=OFF -Wno-dev)
  vorlune_jansson_step("${work}" "${log}" ${CMAKE_COMMAND} --build build --parallel)
  vorlune_jansson_step("${work}" "${log}" ${CMAKE_COMMAND} -E env "DESTDIR=${root}"
    ${CMAKE_COMMAND} --install build)
  file(WRITE "${stamp}" "${wanted}")
  file(REMOVE_RECURSE "${work}")
endfunction()

function(vorlune_jansson_from_source root)
  set(processor "")
  if(CMAKE_CROSSCOMPILING)
    set(processor ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  message(STATUS "Jansson: built from its source with ${CMAKE_C_COMPILER} into ${root}")
  vorlune_build_jansson("${root}" "${CMAKE_C_COMPILER}" "${processor}")
  set(ENV{PKG_CONFIG_LIBDIR} "${root}/usr/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${root}")
  # Where the tests find libjansson.so.4 at run time.
  set(VORLUNE_JANSSON_LIBRARY_DIR "${root}/usr/lib" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT JANSSON_CC OR NOT JANSSON_ROOT)
    message(FATAL_ERROR "usage: cmake -DJANSSON_CC=COMPILER -DJANSSON_ROOT=DIR "
      "[-DJANSSON_SYSTEM_PROCESSOR=aarch64] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  vorlune_build_jansson("${JANSSON_ROOT}" "${JANSSON_CC}" "${JANSSON_SYSTEM_PROCESSOR}")
endif()
