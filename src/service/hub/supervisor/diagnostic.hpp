#pragma once

#include <string_view>

namespace morvane::hub {

/// Writes `text` as one line to standard error, in one write so that lines of other threads do
/// not interleave with it; never throws (nothing else can be told when standard error is gone).
void write_diagnostic_line(std::string_view text) noexcept;

}  // namespace morvane::hub
