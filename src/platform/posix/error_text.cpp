#include "platform/error_text.hpp"

#include <cstring>

namespace morvane::platform {

std::string os_error_text(int code) {
  // The GNU strerror_r is thread-safe and may return a static text instead of filling the buffer.
  char buffer[256];
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace morvane::platform
