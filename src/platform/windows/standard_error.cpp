#include "platform/windows/standard_error.hpp"

#include <algorithm>
#include <limits>

#include "platform/windows/windows.hpp"

namespace morvane::platform {

void write_standard_error(std::string_view text) noexcept {
  const HANDLE standard_error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (standard_error == nullptr || standard_error == INVALID_HANDLE_VALUE) {
    return;
  }
  while (!text.empty()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(text.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!::WriteFile(standard_error, text.data(), chunk, &written, nullptr) || written == 0) {
      return;  // nothing else can report it
    }
    text.remove_prefix(written);
  }
}

}  // namespace morvane::platform
