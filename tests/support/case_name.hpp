#pragma once

#include <string>
#include <string_view>

namespace morvane::test {

/// A parametrised case's name made from its data: its ASCII letters and digits, each run of other
/// bytes as one '_' between them. Stable between runs and allowed in a test name.
inline std::string case_name(std::string_view text) {
  std::string name;
  bool gap = false;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      if (gap && !name.empty()) name.push_back('_');
      name.push_back(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  return name.empty() ? "empty" : name;
}

}  // namespace morvane::test
