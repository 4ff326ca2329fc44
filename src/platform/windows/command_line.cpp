#include "platform/windows/command_line.hpp"

#include <cstddef>

namespace morvane::platform {

void append_argument(std::wstring& command_line, std::wstring_view argument) {
  const bool quoted = argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
  if (quoted) {
    command_line.push_back(L'"');
  }
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      if (c == L'"') {
        // n backslashes before a quote become 2n + 1: n escaped backslashes and an escaped quote.
        command_line.append(backslashes + 1, L'\\');
      }
      backslashes = 0;
    }
    command_line.push_back(c);
  }
  if (quoted) {
    // Backslashes before the closing quote would escape it unless doubled.
    command_line.append(backslashes, L'\\');
    command_line.push_back(L'"');
  }
}

std::wstring build_command_line(std::wstring_view path, std::wstring_view argument) {
  std::wstring command_line;
  command_line.push_back(L'"');
  command_line.append(path);
  command_line.append(L"\" ");
  append_argument(command_line, argument);
  return command_line;
}

}  // namespace morvane::platform
