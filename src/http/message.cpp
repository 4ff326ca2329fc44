/*
 * Case-insensitive ASCII header lookup and path extraction for parsed requests.
 */
#include "http/message.hpp"

namespace morvane::http {

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Returns the first matching header's value, or nullptr when none matches.
const std::string* Request::find_header(std::string_view name) const noexcept {
  for (const auto& header : headers) {
    if (ascii_iequals(header.name, name)) return &header.value;
  }
  return nullptr;
}

// Everything before the first '?'; the whole target when it has none.
std::string_view Request::path() const noexcept {
  std::string_view view = target;
  return view.substr(0, view.find('?'));
}

}  // namespace morvane::http
