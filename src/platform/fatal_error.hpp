#pragma once

#include <string_view>

namespace morvane::platform {

/// Writes `message` and a line feed to standard error and ends the process at once: nothing is unwound.
[[noreturn]] void fatal_error(std::string_view message) noexcept;

}  // namespace morvane::platform
