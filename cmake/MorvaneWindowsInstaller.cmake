# What makes the Windows executables say what they are, and the installer that ships one:
# - a version resource and an application manifest on both executables;
# - optional Authenticode signatures (MORVANE_SIGN_PKCS12) on both executables and on the MSI;
# - morvane-helper-<version>.msi in the build tree, from packaging/windows/morvane-helper.wxs, built
#   with wixl (Debian package wixl) from a stripped copy of morvane-helper.exe in <build>/msi/, whose
#   debug information stays beside it as morvane-helper.exe.debug (a gnu debuglink names it).
# One MSI serves one core: the executable it installs launches only the core whose digest this
# build compiled in.
set(windows_dir ${PROJECT_SOURCE_DIR}/packaging/windows)

# LegalCopyright says what the Debian package's copyright file says.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/linux/copyright copyright_line REGEX "^Copyright: " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright: " "Copyright " MORVANE_COPYRIGHT "${copyright_line}")
string(APPEND MORVANE_COPYRIGHT ". All rights reserved.")

function(morvane_add_windows_resources target description)
  set(MORVANE_RC_NAME ${target})
  set(MORVANE_RC_DESCRIPTION "${description}")
  set(MORVANE_RC_MANIFEST ${windows_dir}/morvane.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/resources/${target}.rc)
  configure_file(${windows_dir}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${MORVANE_RC_MANIFEST})
endfunction()
morvane_add_windows_resources(morvane-helper "Morvane helper service")
morvane_add_windows_resources(morvane-test-core "Morvane test core")

# Signing: the arguments of cmake/SignFile.cmake, or nothing when no certificate is given.
set(sign_args "")
if(MORVANE_SIGN_PKCS12)
  find_program(MORVANE_OSSLSIGNCODE osslsigncode REQUIRED)
  set(sign_args -DOSSLSIGNCODE=${MORVANE_OSSLSIGNCODE} -DPKCS12=${MORVANE_SIGN_PKCS12}
                -DPASSWORD_FILE=${MORVANE_SIGN_PASSWORD_FILE} -DTIMESTAMP_URL=${MORVANE_SIGN_TIMESTAMP_URL}
                -DSIGNING_TIME=${MORVANE_SOURCE_DATE_EPOCH})
  # Signed where it is built, so that the digest compiled into the service is the signed file's.
  add_custom_command(TARGET morvane-test-core POST_BUILD
    COMMAND ${CMAKE_COMMAND} ${sign_args} -DFILE=$<TARGET_FILE:morvane-test-core>
            -P ${PROJECT_SOURCE_DIR}/cmake/SignFile.cmake
    VERBATIM)
endif()

# The installed executable: stripped, then signed; its debug information beside it.
set(MORVANE_MSI_STAGE ${CMAKE_BINARY_DIR}/msi)
set(staged_exe ${MORVANE_MSI_STAGE}/morvane-helper.exe)
add_custom_command(OUTPUT ${staged_exe} ${staged_exe}.debug
  COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DINPUT=$<TARGET_FILE:morvane-helper>
          -DOUTPUT=${staged_exe} -DSOURCE_DATE_EPOCH=${MORVANE_SOURCE_DATE_EPOCH} ${sign_args}
          -P ${PROJECT_SOURCE_DIR}/cmake/StageExecutable.cmake
  DEPENDS morvane-helper ${PROJECT_SOURCE_DIR}/cmake/StageExecutable.cmake
          ${PROJECT_SOURCE_DIR}/cmake/SignFile.cmake
  VERBATIM)

find_program(MORVANE_WIXL wixl)
# wixl writes no file versions and draws the package code at random: a script of ours finishes the
# MSI through libmsi's Python bindings (Debian package gir1.2-libmsi-1.0).
find_program(MORVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(finish_msi ${windows_dir}/finish-msi.py)
if(MORVANE_SYSTEM_PYTHON)
  execute_process(COMMAND ${MORVANE_SYSTEM_PYTHON} -c "import gi; gi.require_version('Libmsi', '1.0')"
    RESULT_VARIABLE libmsi_missing OUTPUT_QUIET ERROR_QUIET)
endif()
set(MORVANE_MSI ${CMAKE_BINARY_DIR}/morvane-helper-${PROJECT_VERSION}.msi)
set(wxs ${windows_dir}/morvane-helper.wxs)
if(MORVANE_WIXL AND MORVANE_SYSTEM_PYTHON AND libmsi_missing EQUAL 0)
  add_custom_command(OUTPUT ${MORVANE_MSI}
    COMMAND ${CMAKE_COMMAND} -DWIXL=${MORVANE_WIXL} -DPYTHON=${MORVANE_SYSTEM_PYTHON} -DFINISH_MSI=${finish_msi} -DVERSION=${PROJECT_VERSION}
            -DDIGEST_SOURCE=${MORVANE_DIGEST_SOURCE} -DHELPER_DIR=${MORVANE_MSI_STAGE}
            -DOUTPUT=${MORVANE_MSI} -DWXS=${wxs} -DSOURCE_DATE_EPOCH=${MORVANE_SOURCE_DATE_EPOCH}
            ${sign_args} -P ${PROJECT_SOURCE_DIR}/cmake/BuildMsi.cmake
    DEPENDS ${staged_exe} ${wxs} ${finish_msi} ${MORVANE_DIGEST_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/BuildMsi.cmake
            ${PROJECT_SOURCE_DIR}/cmake/SignFile.cmake
    VERBATIM)
  add_custom_target(morvane-helper-msi DEPENDS ${MORVANE_MSI})
else()
  add_custom_target(morvane-helper-msi
    COMMAND ${CMAKE_COMMAND} -E echo "wixl and libmsi's Python bindings are needed for the MSI: apt-get install wixl gir1.2-libmsi-1.0"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
