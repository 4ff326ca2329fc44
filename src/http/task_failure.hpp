#pragma once

#include <exception>
#include <string_view>

namespace morvane::http {

/// Writes one line to standard error about the exception `failure` that ended `task`; never throws.
void report_task_failure(std::string_view task, std::exception_ptr failure) noexcept;

}  // namespace morvane::http
