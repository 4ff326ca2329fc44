#include "platform/error_text.hpp"

#include <memory>
#include <string_view>

#include "platform/windows/wide.hpp"
#include "platform/windows/windows.hpp"

namespace morvane::platform {

namespace {

/// What os_error_text says when the system has no message for a code (Wine has none for Winsock).
constexpr std::string_view UNKNOWN_ERROR_TEXT = "Unknown error";

struct LocalFreeDeleter {
  void operator()(wchar_t* text) const noexcept { ::LocalFree(text); }
};

bool is_trailing_space(wchar_t c) noexcept { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

}  // namespace

std::string os_error_text(int code) {
  wchar_t* raw = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(raw);
  std::wstring_view message = length == 0 ? std::wstring_view() : std::wstring_view(raw, length);
  while (!message.empty() && is_trailing_space(message.back())) {
    message.remove_suffix(1);
  }
  std::string text = message.empty() ? std::string(UNKNOWN_ERROR_TEXT) : to_utf8(message);
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace morvane::platform
