#pragma once

#include <optional>
#include <span>

namespace morvane::service {

/// Answers --version and --help and refuses anything else; nullopt when there is nothing to
/// answer and the service should serve. Otherwise the exit code, after printing.
std::optional<int> answer_command_line(std::span<char* const> arguments);

}  // namespace morvane::service
