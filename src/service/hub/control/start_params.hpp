#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::hub {

/// The JSON body of `start`: the executable to verify and launch, and its one argument.
struct StartParams {
  std::string path;
  std::string arg;
};

/// Decodes `StartParams` from a whole body. On failure, the reader's message completed by
/// " at line L column C" (line = 1 + LFs before the point where reading stopped; column =
/// bytes since the last LF).
std::expected<StartParams, std::string> parse_start_params(std::string_view body);

}  // namespace morvane::hub
