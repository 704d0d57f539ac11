# SPDX-License-Identifier: MIT
# What an install puts below the prefix, in components:
#   cgi     the program, the page, the web server configurations as
#           examples, and the program's copyright and changelog
#   device  the simulated device's libvorlune.so.0 with its copyright and
#           changelog: a device brings its own library, so a plain install
#           leaves it out (VORLUNE_INSTALL_SIMULATED_DEVICE=ON puts it in);
#           the Debian packages always offer it, as a package of its own.
#   service lighttpd's configurations, /etc/default/vorlune and the systemd
#           units: in the Debian package vorlune-lighttpd only, never in a
#           plain install, which keeps to the prefix.
option(VORLUNE_INSTALL_SIMULATED_DEVICE "Install the simulated device library" OFF)
if(VORLUNE_INSTALL_SIMULATED_DEVICE)
  set(device_install "")
else()
  set(device_install EXCLUDE_FROM_ALL)
endif()

install(TARGETS vorlune.cgi RUNTIME DESTINATION ${VORLUNE_CGI_DIR} COMPONENT cgi)
# The page's folder: every file of web/, and the API description beside the
# page, which also goes with the docs. The build tree holds the same folder
# (www/), which ./dev serve and the server tests serve.
file(GLOB page_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/*)
list(APPEND page_sources ${PROJECT_SOURCE_DIR}/docs/openapi.yaml)
set(page_copies "")
foreach(source IN LISTS page_sources)
  cmake_path(GET source FILENAME name)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/www/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_BINARY_DIR}/www/${name}
    DEPENDS ${source} VERBATIM)
  list(APPEND page_copies ${CMAKE_BINARY_DIR}/www/${name})
endforeach()
add_custom_target(page ALL DEPENDS ${page_copies})
install(FILES ${page_sources} DESTINATION ${VORLUNE_PAGE_DIR} COMPONENT cgi)
install(FILES docs/openapi.yaml DESTINATION ${VORLUNE_CGI_DOC_DIR} COMPONENT cgi)
# Each server's folder of deploy/, as it is.
install(DIRECTORY deploy/ DESTINATION ${VORLUNE_CGI_DOC_DIR}/examples COMPONENT cgi
        USE_SOURCE_PERMISSIONS)

# The service: lighttpd's configurations where the units read them, the
# settings file and the units. Only the Debian package vorlune-lighttpd
# holds them (a firmware recipe installs the files of deploy/ it wants).
# Each file it puts in /etc is one of the package's conffiles
# (VORLUNE_SERVICE_CONFFILES, for packaging.cmake).
set(VORLUNE_SERVICE_CONFFILES "")
function(vorlune_service_conffiles folder)
  install(FILES ${ARGN} DESTINATION ${folder} COMPONENT service EXCLUDE_FROM_ALL)
  set(conffiles ${VORLUNE_SERVICE_CONFFILES})
  foreach(file IN LISTS ARGN)
    get_filename_component(name ${file} NAME)
    list(APPEND conffiles ${folder}/${name})
  endforeach()
  set(VORLUNE_SERVICE_CONFFILES ${conffiles} PARENT_SCOPE)
endfunction()
vorlune_service_conffiles(/etc/vorlune/lighttpd
  deploy/lighttpd/vorlune.conf deploy/lighttpd/vorlune-tls.conf deploy/lighttpd/vorlune.lua)
# The settings' checker, which lighttpd's configurations read from beside
# their folder.
vorlune_service_conffiles(/etc/vorlune deploy/settings.sh)
vorlune_service_conffiles(/etc/default deploy/default/vorlune)
# The per-address bound in the kernel that the units require.
vorlune_service_conffiles(/etc/vorlune/nftables deploy/nftables/vorlune.nft deploy/nftables/nftables.sh)
install(FILES deploy/systemd/vorlune-lighttpd.service deploy/systemd/vorlune-lighttpd-tls.service
        deploy/systemd/vorlune-nftables.service
        DESTINATION ${VORLUNE_SYSTEMD_UNIT_DIR} COMPONENT service EXCLUDE_FROM_ALL)

install(TARGETS vorlune_sim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT device NAMELINK_SKIP ${device_install})

# The licence as Debian's machine-readable copyright file, and the
# changelog in Debian's format, both made from the files at the top.
function(vorlune_debian_copyright out)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" notice "${licence}")
  set(holder "${CMAKE_MATCH_1}")
  # The licence's text, without its title and notice, indented by one
  # blank, an empty line as " .".
  string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" text "${licence}")
  string(STRIP "${text}" text)
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  file(WRITE ${out}
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vorlune.cgi

Files: *
Copyright: ${holder}
License: Expat
 ${text}
")
endfunction()

# CHANGELOG.md's entries ("## VERSION - YYYY-MM-DD", then "- " items) as a
# Debian changelog for `package`.
function(vorlune_debian_changelog package out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md lines ENCODING UTF-8)
  set(log "")
  set(entry "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) - ([0-9]+)-([0-9]+)-([0-9]+)$")
      if(entry)
        string(APPEND log "${entry}\n\n -- ${maintainer}  ${date}\n\n")
      endif()
      set(version ${CMAKE_MATCH_1})
      vorlune_rfc2822_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
      set(maintainer "${VORLUNE_MAINTAINER}")
      set(entry "${package} (${version}) unstable; urgency=medium\n")
    elseif(entry AND line MATCHES "^- (.*)$")
      string(APPEND entry "\n  * ${CMAKE_MATCH_1}")
    elseif(entry AND line MATCHES "^  +([^ ].*)$")
      string(APPEND entry "\n    ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(entry)
    string(APPEND log "${entry}\n\n -- ${maintainer}  ${date}\n")
  endif()
  file(WRITE ${out} "${log}")
endfunction()

# "Tue, 22 Dec 2026 00:00:00 +0000" for a date, by Sakamoto's weekday rule.
function(vorlune_rfc2822_date year month day out)
  math(EXPR m "${month}")
  math(EXPR d "${day}")
  math(EXPR index "${m} - 1")
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET offsets ${index} offset)
  list(GET months ${index} month_name)
  set(y ${year})
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${d}) % 7")
  list(GET weekdays ${weekday} weekday_name)
  if(d LESS 10)
    set(d "0${d}")
  endif()
  set(${out} "${weekday_name}, ${d} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# Each package's copyright and changelog.gz (compressed as Debian wants it:
# the most, without a name or a time stamp, so that every build gives the
# same bytes).
find_program(GZIP gzip REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(VORLUNE_MAINTAINER "The vorlune.cgi authors <dev@vorlune.invalid>")
set(debian_docs ${CMAKE_BINARY_DIR}/debian-docs)
vorlune_debian_copyright(${debian_docs}/copyright)
foreach(package IN ITEMS vorlune-cgi libvorlune0 vorlune-lighttpd)
  vorlune_debian_changelog(${package} ${debian_docs}/${package}/changelog)
  execute_process(COMMAND ${GZIP} -9nf ${debian_docs}/${package}/changelog
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${debian_docs}/${package}/changelog")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
install(FILES ${debian_docs}/copyright ${debian_docs}/vorlune-cgi/changelog.gz
        DESTINATION ${VORLUNE_CGI_DOC_DIR} COMPONENT cgi)
install(FILES ${debian_docs}/copyright ${debian_docs}/libvorlune0/changelog.gz
        DESTINATION ${VORLUNE_DEVICE_DOC_DIR} COMPONENT device ${device_install})
install(FILES ${debian_docs}/copyright ${debian_docs}/vorlune-lighttpd/changelog.gz
        DESTINATION ${VORLUNE_SERVICE_DOC_DIR} COMPONENT service EXCLUDE_FROM_ALL)
