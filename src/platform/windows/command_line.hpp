#pragma once

#include <string>
#include <string_view>

namespace morvane::platform {

/// Appends `argument` to `command_line` so that CommandLineToArgvW and the C runtime read it back
/// as exactly one argument, unchanged.
void append_argument(std::wstring& command_line, std::wstring_view argument);

/// `"path" argument`: the program name quoted as given, then one encoded argument.
std::wstring build_command_line(std::wstring_view path, std::wstring_view argument);

}  // namespace morvane::platform
