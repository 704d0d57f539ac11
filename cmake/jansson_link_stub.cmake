# SPDX-License-Identifier: MIT
# The program links against a stub of Jansson, not against the library
# itself. The device's libjansson.so.4 versions its symbols JANSSON_4;
# Debian's names its version node libjansson.so.4. A binary linked against
# either would require that version and fail to load with the other. The
# stub has the same soname and exports the same functions, without
# versions, so the program's references bind to the default version of
# whichever libjansson.so.4 is there at run time. The stub is never loaded:
# it lives in a folder of its own, on no search path.

# The functions the program calls: a Jansson without any of them cannot
# serve it.
set(VORLUNE_JANSSON_CALLS json_loads json_unpack_ex json_object_get json_pack json_string
    json_object_set_new json_dumps json_delete)

# The public functions of the Jansson found, into the variable `out`.
function(vorlune_jansson_functions out)
  list(GET JANSSON_LINK_LIBRARIES 0 library)
  # The device loads libjansson.so.4 at run time: a sysroot holding only
  # the static archive cannot give the program what it links against.
  if(NOT library MATCHES "\\.so(\\.[0-9]+)*$")
    message(FATAL_ERROR "Jansson: pkg-config found ${library}, not a shared library. "
      "vorlune.cgi loads libjansson.so.4 at run time and needs the shared Jansson (libjansson.so) "
      "in the sysroot or system it is built against; a static-only Jansson cannot serve it.")
  endif()
  execute_process(COMMAND ${CMAKE_NM} -D --defined-only ${library}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list the symbols of ${library}")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ T json_[A-Za-z0-9_]+" definitions "${symbols}")
  set(names "")
  foreach(definition IN LISTS definitions)
    string(REGEX REPLACE ".* T " "" name "${definition}")
    list(APPEND names ${name})
  endforeach()
  set(missing ${VORLUNE_JANSSON_CALLS})
  list(REMOVE_ITEM missing ${names})
  if(missing)
    message(FATAL_ERROR "Jansson: ${library} exports none of ${missing}, which vorlune.cgi calls.")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(vorlune_add_jansson_link_stub target)
  vorlune_jansson_functions(names)
  set(source "/* Link-time stand-in for libjansson.so.4: names only, no versions. */\n")
  foreach(name IN LISTS names)
    string(APPEND source "void ${name}(void) {}\n")
  endforeach()
  set(stub_source ${CMAKE_BINARY_DIR}/jansson-link-stub/jansson_link_stub.c)
  file(CONFIGURE OUTPUT ${stub_source} CONTENT "${source}")
  add_library(${target} SHARED ${stub_source})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME jansson SOVERSION 4 C_VISIBILITY_PRESET default
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/jansson-link-stub)
  target_include_directories(${target} INTERFACE ${JANSSON_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${JANSSON_CFLAGS_OTHER})
  target_compile_options(${target} PRIVATE -w)
endfunction()
