# The Windows installer: morvane-helper-<version>.msi in the build tree, from
# packaging/windows/morvane-helper.wxs, built with wixl (Debian package wixl). One MSI serves one
# core: the executable it installs launches only the core whose digest this build compiled in.
find_program(MORVANE_WIXL wixl)
set(MORVANE_MSI ${CMAKE_BINARY_DIR}/morvane-helper-${PROJECT_VERSION}.msi)
set(wxs ${PROJECT_SOURCE_DIR}/packaging/windows/morvane-helper.wxs)
if(MORVANE_WIXL)
  add_custom_command(OUTPUT ${MORVANE_MSI}
    COMMAND ${CMAKE_COMMAND} -DWIXL=${MORVANE_WIXL} -DVERSION=${PROJECT_VERSION}
            -DDIGEST_SOURCE=${MORVANE_DIGEST_SOURCE} -DHELPER_DIR=$<TARGET_FILE_DIR:morvane-helper>
            -DOUTPUT=${MORVANE_MSI} -DWXS=${wxs} -P ${PROJECT_SOURCE_DIR}/cmake/BuildMsi.cmake
    DEPENDS morvane-helper ${wxs} ${MORVANE_DIGEST_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/BuildMsi.cmake
    VERBATIM)
  add_custom_target(morvane-helper-msi DEPENDS ${MORVANE_MSI})
else()
  add_custom_target(morvane-helper-msi
    COMMAND ${CMAKE_COMMAND} -E echo "wixl is needed for the MSI: apt-get install wixl"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
