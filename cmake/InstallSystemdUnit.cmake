# Runs at install time: writes the systemd unit with the binary's path under the install prefix
# in force then, so `cmake --install --prefix X` and CPack (prefix /usr) each get their own path.
set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(MORVANE_UNIT_EXEC "${CMAKE_INSTALL_PREFIX}/${MORVANE_BINDIR}/morvane-helper")
configure_file("${MORVANE_UNIT_TEMPLATE}" "$ENV{DESTDIR}${unit_dir}/morvane-helper.service" @ONLY)
message(STATUS "Installing: $ENV{DESTDIR}${unit_dir}/morvane-helper.service")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_dir}/morvane-helper.service")
