# Runs at build time: builds the MSI with wixl, putting the expected core digest that the build
# compiled into morvane-helper.exe (read back from its generated source) into the MSI's comments.
file(READ "${DIGEST_SOURCE}" digest_source)
if(NOT digest_source MATCHES "EXPECTED_CORE_DIGEST = \"([0-9a-f]+)\"")
  message(FATAL_ERROR "no digest in ${DIGEST_SOURCE}")
endif()
execute_process(
  COMMAND "${WIXL}" -a x64 -D "Version=${VERSION}" -D "CoreDigest=${CMAKE_MATCH_1}" -o "${OUTPUT}" "${WXS}"
  # wixl looks for File sources from its working directory.
  WORKING_DIRECTORY "${HELPER_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "wixl failed (${result})")
endif()
