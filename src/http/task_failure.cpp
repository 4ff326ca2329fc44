#include "http/task_failure.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace morvane::http {

namespace {

/// What the exception says; a text for exceptions that are not std::exception.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

void report_task_failure(std::string_view task, std::exception_ptr failure) noexcept {
  try {
    std::string line = "error: ";
    line += task;
    line += " ended by an exception: ";
    line += describe(failure);
    std::replace(line.begin(), line.end(), '\n', ' ');  // one line, whatever the text holds
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory while reporting: nothing else can be told.
  }
}

}  // namespace morvane::http
