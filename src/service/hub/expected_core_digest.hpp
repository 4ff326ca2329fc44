#pragma once

#include <string_view>

namespace morvane::hub {

/// SHA-256 of the only core executable the service may launch, as 64 lowercase hex characters.
/// A build setting (MORVANE_CORE_DIGEST / MORVANE_CORE_PATH; by default the test core's).
extern const std::string_view EXPECTED_CORE_DIGEST;

}  // namespace morvane::hub
