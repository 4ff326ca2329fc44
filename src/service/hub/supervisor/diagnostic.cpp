#include "service/hub/supervisor/diagnostic.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace morvane::hub {

void write_diagnostic_line(std::string_view text) noexcept {
  try {
    std::string line(text);
    std::replace(line.begin(), line.end(), '\n', ' ');  // one line, whatever the text holds
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory for the copy: the text goes out in two writes rather than not at all.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
  }
}

}  // namespace morvane::hub
