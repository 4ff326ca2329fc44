# Install rules and the Debian package (POSIX builds): the binary, the systemd unit, the manual
# page, the API document, and the files Debian's policy asks of every package.
include(GNUInstallDirs)

set(MORVANE_PACKAGE_MAINTAINER "Morvane helper maintainers <helper@morvane.example>")
set(linux_dir ${PROJECT_SOURCE_DIR}/packaging/linux)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/morvane-helper)

install(TARGETS morvane-helper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "set(MORVANE_UNIT_TEMPLATE \"${linux_dir}/morvane-helper.service.in\")
              set(MORVANE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallSystemdUnit.cmake)

# Debian wants both compressed with gzip -9n, so the package is the same bytes on every build.
set(packaging_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${linux_dir}/changelog.in ${packaging_out}/changelog @ONLY)
add_custom_command(OUTPUT ${packaging_out}/changelog.gz ${packaging_out}/morvane-helper.8.gz
  COMMAND gzip -9nc ${packaging_out}/changelog > ${packaging_out}/changelog.gz
  COMMAND gzip -9nc ${linux_dir}/morvane-helper.8 > ${packaging_out}/morvane-helper.8.gz
  DEPENDS ${packaging_out}/changelog ${linux_dir}/morvane-helper.8 VERBATIM)
add_custom_target(morvane-package-docs ALL
  DEPENDS ${packaging_out}/changelog.gz ${packaging_out}/morvane-helper.8.gz)
install(FILES ${packaging_out}/morvane-helper.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${packaging_out}/changelog.gz ${linux_dir}/copyright ${PROJECT_SOURCE_DIR}/docs/openapi.yaml
  DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvane-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service that starts, watches and stops one companion program")
set(CPACK_PACKAGE_DESCRIPTION
    "A small privileged service that launches exactly one executable, identified\n"
    "by its SHA-256 digest, for clients on the same machine, keeps its last\n"
    "standard-error lines and stops it on request. Clients use HTTP on\n"
    "127.0.0.1:47890.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The crypto library is loaded at run time (dlopen), so dpkg-shlibdeps cannot see it.
string(REGEX MATCH "^[0-9]+" openssl_major "${OPENSSL_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl${openssl_major}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${linux_dir}/debian/postinst ${linux_dir}/debian/prerm ${linux_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# CPack stamps every archive member with SOURCE_DATE_EPOCH when it is set: the commit's time unless
# the caller gives one.
set(CPACK_MORVANE_SOURCE_DATE_EPOCH ${MORVANE_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
include(CPack)
