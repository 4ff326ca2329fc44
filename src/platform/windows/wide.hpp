#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/windows/windows.hpp"

namespace morvane::platform {

/// UTF-16 form of UTF-8 `text`, NUL characters kept; ERROR_NO_UNICODE_TRANSLATION if it is not UTF-8.
std::expected<std::wstring, DWORD> to_wide(std::string_view text);

/// UTF-8 form of UTF-16 `text`; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view text);

}  // namespace morvane::platform
