#include "service/hub/control/content_type.hpp"

#include <cstddef>

#include "http/message.hpp"

namespace morvane::hub {
namespace {

bool is_visible_or_tab(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; }

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

/// Walks `type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )`.
class MediaTypeScanner {
 public:
  explicit MediaTypeScanner(std::string_view text) : text_(text) {}

  bool names_json() {
    skip_whitespace();
    const std::string_view type = token();
    if (type.empty() || !consume('/')) return false;
    const std::string_view subtype = token();
    if (subtype.empty() || !parameters()) return false;
    // A structured-syntax suffix ("+xml", "+json", ...) follows the last plus sign.
    const std::size_t plus = subtype.rfind('+');
    const std::string_view base =
        plus == 0 || plus == std::string_view::npos ? subtype : subtype.substr(0, plus);
    return http::ascii_iequals(type, "application") && http::ascii_iequals(base, "json");
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  unsigned char current() const { return static_cast<unsigned char>(text_[pos_]); }

  bool consume(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void skip_whitespace() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  std::string_view token() {
    const std::size_t start = pos_;
    while (!at_end() && is_token_char(current())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  bool parameters() {
    for (;;) {
      skip_whitespace();
      if (at_end()) return true;
      if (!consume(';')) return false;
      skip_whitespace();
      if (at_end() || text_[pos_] == ';') continue;
      if (token().empty() || !consume('=')) return false;
      if (!(consume('"') ? quoted_rest() : !token().empty())) return false;
    }
  }

  /// The rest of a quoted string after its opening quote.
  bool quoted_rest() {
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        ++pos_;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_json_content_type(std::string_view value) noexcept {
  for (const char c : value) {
    if (!is_visible_or_tab(static_cast<unsigned char>(c))) return false;
  }
  return MediaTypeScanner(value).names_json();
}

}  // namespace morvane::hub
