# Writes the source that holds the expected core digest: either DIGEST as given or the
# SHA-256 of the file CORE. The file is rewritten only when the value changes.
if(NOT DEFINED DIGEST)
  file(SHA256 "${CORE}" DIGEST)
endif()
set(content "#include \"service/hub/expected_core_digest.hpp\"

namespace morvane::hub {

const std::string_view EXPECTED_CORE_DIGEST = \"${DIGEST}\";

}  // namespace morvane::hub
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE "${OUTPUT}" "${content}")
endif()
