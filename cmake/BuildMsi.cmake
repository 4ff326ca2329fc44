# Runs at build time: builds the MSI with wixl from the staged morvane-helper.exe in HELPER_DIR,
# putting the expected core digest that the build compiled into it (read back from its generated
# source) into the MSI's comments; adds the executable's file version, which wixl does not write;
# signs the MSI when OSSLSIGNCODE is set. PYTHON runs FINISH_MSI (packaging/windows/finish-msi.py).
#
# The same inputs give the same bytes: the product and package codes are derived from the version
# and the executable's SHA-256 rather than drawn at random (wixl 0.101 takes the product code from
# the source but draws the package code itself, so that is replaced afterwards), and every time
# stamp is SOURCE_DATE_EPOCH: the MSI's creation and save times, and the executable's time in the
# cabinet (wixl takes its file time, so it reads a copy with that time).
file(READ "${DIGEST_SOURCE}" digest_source)
if(NOT digest_source MATCHES "EXPECTED_CORE_DIGEST = \"([0-9a-f]+)\"")
  message(FATAL_ERROR "no digest in ${DIGEST_SOURCE}")
endif()
set(core_digest ${CMAKE_MATCH_1})
set(exe "${HELPER_DIR}/morvane-helper.exe")
file(SHA256 "${exe}" exe_digest)
set(files_dir "${OUTPUT}.files")
file(REMOVE_RECURSE "${files_dir}")
file(COPY "${exe}" DESTINATION "${files_dir}")
execute_process(COMMAND touch -d "@${SOURCE_DATE_EPOCH}" "${files_dir}/morvane-helper.exe" COMMAND_ERROR_IS_FATAL ANY)

# A fixed namespace of this product's name-based codes.
set(code_namespace 2f1c8a6e-5b47-4d0e-9c3a-7e6b1d2f9a40)
string(UUID product_code NAMESPACE ${code_namespace} NAME "product ${VERSION} ${exe_digest}" TYPE SHA1 UPPER)
string(UUID package_code NAMESPACE ${code_namespace} NAME "package ${VERSION} ${exe_digest}" TYPE SHA1 UPPER)

set(unsigned "${OUTPUT}.unsigned")
file(REMOVE "${OUTPUT}" "${unsigned}")
execute_process(
  COMMAND "${WIXL}" -a x64 -D "Version=${VERSION}" -D "CoreDigest=${core_digest}"
          -D "ProductCode=${product_code}" -o "${unsigned}" "${WXS}"
  # wixl looks for File sources from its working directory.
  WORKING_DIRECTORY "${files_dir}"
  RESULT_VARIABLE result)
file(REMOVE_RECURSE "${files_dir}")
if(NOT result EQUAL 0)
  file(REMOVE "${unsigned}")
  message(FATAL_ERROR "wixl failed (${result})")
endif()

# The file version, and the package code and times in place of wixl's random and clock values.
execute_process(
  COMMAND "${PYTHON}" "${FINISH_MSI}" "${unsigned}" HelperExe "${VERSION}.0" ${package_code} ${SOURCE_DATE_EPOCH}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${unsigned}")
  message(FATAL_ERROR "finishing the MSI failed (${result})")
endif()

if(OSSLSIGNCODE)
  set(FILE "${unsigned}")
  include("${CMAKE_CURRENT_LIST_DIR}/SignFile.cmake")
endif()
file(RENAME "${unsigned}" "${OUTPUT}")
