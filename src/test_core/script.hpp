#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::test_core {

/// The argument prefix that makes the rest a script.
inline constexpr std::string_view SCRIPT_PREFIX = "acc!";

/// Runs the ';'-separated commands of `script` in order; the exit status of the process.
int run_script(std::string_view script);

/// Writes "argv:<count>:<hex of each>", and the command line where the system has one, to standard error.
void report_arguments(const std::vector<std::string>& args);

}  // namespace morvane::test_core
