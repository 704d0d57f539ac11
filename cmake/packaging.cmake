# Debian packages: vorlune-cgi with the program and, when the simulated
# device is installed, vorlune-simulated-device with libvorlune.so.0.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlune)
set(CPACK_PACKAGE_VENDOR "vorlune developers")
set(CPACK_PACKAGE_CONTACT "vorlune developers <dev@vorlune.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

set(CPACK_DEBIAN_CGI_PACKAGE_NAME vorlune-cgi)
set(CPACK_DEBIAN_CGI_PACKAGE_DEPENDS "libc6 (>= 2.34), libjansson4 (>= 2.14)")
# The device service library comes from the device, or from the simulated one.
set(CPACK_DEBIAN_CGI_PACKAGE_RECOMMENDS vorlune-simulated-device)
set(CPACK_COMPONENT_CGI_DESCRIPTION "JSON API of the device's find action, as a CGI program")

set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME vorlune-simulated-device)
set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_COMPONENT_DEVICE_DESCRIPTION "Simulated device service library (libvorlune.so.0)")

include(CPack)
