#include "platform/fatal_error.hpp"

#include <string>

#include "platform/windows/standard_error.hpp"
#include "platform/windows/windows.hpp"

namespace morvane::platform {

namespace {

/// MinGW-w64 has no __fastfail: on x86-64 it is `int 0x29` with the code in ecx.
[[noreturn]] void fail_fast(unsigned int code) noexcept {
  asm volatile("int $0x29" : : "c"(code) : "memory");
  __builtin_unreachable();
}

}  // namespace

void fatal_error(std::string_view message) noexcept {
  // One write when memory allows, so another thread's output cannot split the line.
  try {
    std::string line(message);
    line.push_back('\n');
    write_standard_error(line);
  } catch (...) {
    write_standard_error(message);
    write_standard_error("\n");
  }
  fail_fast(FAST_FAIL_FATAL_APP_EXIT);
}

}  // namespace morvane::platform
