#pragma once

#include <span>

namespace morvane::service {

/// Runs the service the way the platform hosts it, given the arguments after the program name;
/// returns the process exit code.
int run_host(std::span<char* const> arguments);

}  // namespace morvane::service
