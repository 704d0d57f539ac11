# SPDX-License-Identifier: MIT
# Where things go below the install prefix. Each folder is a cache variable,
# so that a firmware build (Yocto passes the CMAKE_INSTALL_*DIR variables)
# or a packager moves them.
#
# On a multiarch system (Debian, whose compilers report the architecture's
# library folder) libraries go to lib/<triplet> whatever the prefix, so
# that the Debian packages hold them where the loader of that
# architecture looks.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (lib)")
endif()
include(GNUInstallDirs)

# The program has a folder of its own, which no stock web server
# configuration serves: a server runs it only where its configuration says
# so, behind that configuration's name check and passwords. Debian's stock
# lighttpd and Apache run every file of /usr/lib/cgi-bin once CGI is
# enabled. A relative folder is below the prefix; an absolute one is taken
# as it is, such as OpenWrt's /www/cgi-bin, the web root of its stock uhttpd.
set(VORLUNE_CGI_DIR "${CMAKE_INSTALL_LIBEXECDIR}/vorlune" CACHE STRING
    "Folder of the CGI program: below the prefix, or an absolute path")
# The page likewise: OpenWrt's package puts it in /www/vorlune, which the
# stock uhttpd serves.
set(VORLUNE_PAGE_DIR "${CMAKE_INSTALL_DATADIR}/vorlune/www" CACHE STRING
    "Folder of the page (index.html and what it loads): below the prefix, or an absolute path")
# Named after the packages, as Debian wants each package's documents.
set(VORLUNE_CGI_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlune-cgi")
set(VORLUNE_DEVICE_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/libvorlune0")
# The service package's files (vorlune-lighttpd): the systemd units below
# the prefix, the settings and lighttpd's configuration in the system's
# own /etc, where the units look for them.
set(VORLUNE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd units, below the prefix")
set(VORLUNE_SERVICE_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlune-lighttpd")
