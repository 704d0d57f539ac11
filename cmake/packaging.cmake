# SPDX-License-Identifier: MIT
# Debian packages, the same in every configuration:
#   vorlune-cgi   the program, the page and the example configurations;
#                 it depends on libvorlune0, the device service library,
#                 which the device's own library package provides.
#   libvorlune0   the simulated device, an alternative implementation of
#                 libvorlune.so.0: it provides libvorlune0 and conflicts with
#                 every other package that does, so that dpkg refuses to put
#                 it beside a platform's library. It does not replace them:
#                 with Replaces dpkg would remove the platform's package in
#                 its favour instead of refusing.
#   vorlune-lighttpd
#                 the service: lighttpd's configurations in /etc/vorlune,
#                 the settings in /etc/default/vorlune and the systemd units;
#                 it enables the TLS unit, which starts once its settings
#                 are given.
# Both are always components of their own: with a single component CPack
# would make one package of the project's defaults instead.
#
# A sanitizer or fuzzing build needs its runtimes and ships nowhere: it
# makes no packages.
if(VORLUNE_SANITIZE OR VORLUNE_FUZZ)
  message(STATUS "No Debian packages from a sanitizer or fuzzing build")
  return()
endif()
# Debian's packages are built against glibc (libc6): a musl build ships
# through its firmware's own packaging (docs/integrating.md).
if(NOT VORLUNE_LIBC STREQUAL "glibc")
  message(STATUS "No Debian packages from a ${VORLUNE_LIBC} build")
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlune)
set(CPACK_PACKAGE_VENDOR "The vorlune.cgi authors")
set(CPACK_PACKAGE_CONTACT "${VORLUNE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has a synopsis of its own, the first line of its description:
# CPack puts the project's summary before it unless that is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cgi device service)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE vorlune)
# The maintainer scripts and control files are ours, mode 0644 or 0755.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The target's Debian architecture: left to CPack, a cross build would be
# labelled with the build machine's.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^riscv64$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE riscv64)
elseif(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: "
                  "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE before packaging")
endif()

set(CPACK_DEBIAN_CGI_PACKAGE_NAME vorlune-cgi)
set(CPACK_DEBIAN_CGI_PACKAGE_SECTION web)
# libc 2.34 for __libc_start_main's version; the packages test checks it
# against what the binary asks for.
set(CPACK_DEBIAN_CGI_PACKAGE_DEPENDS "libc6 (>= 2.34), libjansson4 (>= 2.14), libvorlune0")
set(CPACK_DEBIAN_CGI_DESCRIPTION "JSON API of the device's find action, as a CGI program
vorlune.cgi gives a device's web server a small JSON API over HTTP POST:
getSupportedVersions, find (optionally for a duration) and stop. It checks
each request, calls the device service library libvorlune.so.0 and writes
one CGI header and one JSON document.
.
The package holds the program in /usr/libexec/vorlune, which no web server
runs unless its configuration says so, a page that drives it in
/usr/share/vorlune/www, and the tested web server configurations as
examples, one folder for each server. The device service library comes
from the device's own package, which provides libvorlune0.")

set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME libvorlune0)
set(CPACK_DEBIAN_DEVICE_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_DEBIAN_DEVICE_PACKAGE_PROVIDES libvorlune0)
# The package of 0.1.0 held the library in /usr/lib, where it would stay
# beside this one.
set(CPACK_DEBIAN_DEVICE_PACKAGE_CONFLICTS "libvorlune0, vorlune-simulated-device")
set(CPACK_DEBIAN_DEVICE_PACKAGE_REPLACES vorlune-simulated-device)
set(CPACK_DEBIAN_DEVICE_DESCRIPTION "simulated device service library for vorlune.cgi
A stand-in for a device's own libvorlune.so.0, for development machines and
tests: a find action runs for its duration, or until stopped, and a find
while one runs answers busy. Its state is a small file in a folder of the
calling user's own ($VORLUNE_STATE_DIR when set).
.
Never install it on a device that has its own library: it conflicts with
every other package providing libvorlune0.")
# shlibs names the virtual package, so that a program linked against this
# library runs with the device's own as well; the trigger runs ldconfig.
set(device_control ${CMAKE_BINARY_DIR}/debian-control/libvorlune0)
file(WRITE ${device_control}/shlibs "libvorlune 0 libvorlune0\n")
file(WRITE ${device_control}/triggers "activate-noawait ldconfig\n")
# A device whose library came without a package providing libvorlune0 has
# nothing for dpkg to see: apt would pick this package for vorlune-cgi's
# dependency, and its library, first in the loader's search, would take the
# place of the device's. The preinst refuses that; the library of 0.1.0's
# vorlune-simulated-device, which this package replaces, is no device's.
string(JOIN " " library_dirs /lib /usr/lib /lib/${CMAKE_LIBRARY_ARCHITECTURE}
       /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/local/lib)
file(WRITE ${device_control}/preinst "#!/bin/sh
set -e
if [ \"$1\" = install ]; then
    for dir in ${library_dirs}; do
        owner=$(dpkg-query -S \"$dir/libvorlune.so.0\" 2>/dev/null | cut -d: -f1) || owner=
        if [ \"$owner\" != vorlune-simulated-device ] && [ -e \"\${DPKG_ROOT:-}$dir/libvorlune.so.0\" ]; then
            echo \"libvorlune0: $dir/libvorlune.so.0 is there already, the device's own device service library: the simulated device would take its place. Let the device's package provide libvorlune0 instead.\" >&2
            exit 1
        fi
    done
fi
")
set(CPACK_DEBIAN_DEVICE_PACKAGE_CONTROL_EXTRA
    ${device_control}/shlibs ${device_control}/triggers ${device_control}/preinst)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME vorlune-lighttpd)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION web)
set(CPACK_DEBIAN_SERVICE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS
    "vorlune-cgi (= ${PROJECT_VERSION}), lighttpd, lighttpd-mod-openssl, lighttpd-modules-lua, nftables, openssl")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "vorlune.cgi served by lighttpd, started at boot
The systemd units that serve vorlune.cgi's API and page behind lighttpd,
with the tested configurations in /etc/vorlune/lighttpd (and vorlune.lua,
their per-address limits, for lighttpd's mod_magnet from
lighttpd-modules-lua) and their settings in /etc/default/vorlune, with
vorlune-nftables.service, which they require: the per-address bound on
connections to their port, in the kernel (a table of its own, inet vorlune).
.
The package enables vorlune-lighttpd-tls.service: TLS (lighttpd's
mod_openssl, from lighttpd-mod-openssl) with a user name and password for
every request. It starts once VORLUNE_CERTIFICATE and VORLUNE_PASSWORDS are
set in /etc/default/vorlune. vorlune-lighttpd.service, on the loopback
address for a client on the device itself, is there to be enabled instead.")
set(service_control ${CMAKE_BINARY_DIR}/debian-control/vorlune-lighttpd)
set(conffiles ${VORLUNE_SERVICE_CONFFILES})
list(SORT conffiles)
list(JOIN conffiles "\n" conffiles)
file(WRITE ${service_control}/conffiles "${conffiles}\n")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${service_control}/conffiles
    ${PROJECT_SOURCE_DIR}/cmake/debian/vorlune-lighttpd/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/vorlune-lighttpd/prerm
    ${PROJECT_SOURCE_DIR}/cmake/debian/vorlune-lighttpd/postrm)

include(CPack)
