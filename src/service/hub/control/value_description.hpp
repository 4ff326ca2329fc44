#pragma once

#include <string_view>

#include "service/hub/control/json_cursor.hpp"

namespace morvane::hub {

/// Reads the value under the cursor only to describe it: "invalid type: <value>, expected <expected>",
/// placed where that value ends, or the failure that stopped reading it.
JsonFailure invalid_type(JsonCursor& cursor, std::string_view expected);

}  // namespace morvane::hub
