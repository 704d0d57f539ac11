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

set(VORLUNE_CGI_DIR "lib/cgi-bin" CACHE STRING "Folder of the CGI program, below the prefix")
set(VORLUNE_PAGE_DIR "${CMAKE_INSTALL_DATADIR}/vorlune/www" CACHE STRING
    "Folder of the page (index.html and what it loads), below the prefix")
# Named after the packages, as Debian wants each package's documents.
set(VORLUNE_CGI_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlune-cgi")
set(VORLUNE_DEVICE_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/libvorlune0")
