#pragma once

#include <string_view>

namespace morvane::platform {

/// Writes `text` to the process's standard error; skipped when it has none (as under the SCM).
void write_standard_error(std::string_view text) noexcept;

}  // namespace morvane::platform
