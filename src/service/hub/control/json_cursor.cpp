#include "service/hub/control/json_cursor.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "service/hub/utf8.hpp"

namespace morvane::hub {
namespace {

constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
// The byte after a backslash, and what it stands for; `u` is read apart.
constexpr std::string_view SHORT_ESCAPES = "\"\\/bfnrt";
constexpr std::string_view SHORT_ESCAPED = "\"\\/\b\f\n\r\t";
static_assert(SHORT_ESCAPES.size() == SHORT_ESCAPED.size());

bool ends_run(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

std::optional<unsigned> hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

JsonFailure JsonCursor::at_peek(std::string message) const {
  return {std::move(message), std::min(body_.size(), index_ + 1)};
}

JsonFailure JsonCursor::placed(JsonFailure failure) const {
  if (!failure.positioned) failure = here(std::move(failure.message));
  return failure;
}

std::string JsonCursor::place(std::size_t offset) const {
  const std::string_view before = body_.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t column = last_lf == std::string_view::npos ? offset : offset - last_lf - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

int JsonCursor::skip_whitespace() {
  while (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r') eat();
  return peek();
}

JsonResult<bool> JsonCursor::next_item(const JsonContainer& container, bool first, AfterComma after_comma) {
  int c = skip_whitespace();
  if (c == container.close) return false;
  if (c == END) return std::unexpected(at_peek(std::string(container.end_of_body)));
  if (first) return true;
  if (c != ',') return std::unexpected(at_peek(std::string(container.no_separator)));
  eat();
  if (after_comma == AfterComma::ITEM_READER_CHECKS) return true;
  c = skip_whitespace();
  if (c == container.close) return std::unexpected(at_peek("trailing comma"));
  if (c == END) return std::unexpected(at_peek("EOF while parsing a value"));
  return true;
}

JsonStatus JsonCursor::close(const JsonContainer& container) {
  const int c = skip_whitespace();
  if (c == container.close) {
    eat();
    return {};
  }
  if (c == END) return std::unexpected(at_peek(std::string(container.end_of_body)));
  return std::unexpected(at_peek(c == ',' ? "trailing comma" : "trailing characters"));
}

JsonResult<std::string> JsonCursor::member_name(StringText text) {
  const int c = skip_whitespace();
  if (c == END) return std::unexpected(at_peek(std::string(JSON_OBJECT.end_of_body)));
  if (c != '"') return std::unexpected(at_peek("key must be a string"));
  eat();
  return string(text);
}

JsonStatus JsonCursor::expect_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return {};
  }
  return std::unexpected(at_peek(c == END ? std::string(JSON_OBJECT.end_of_body) : "expected `:`"));
}

JsonResult<std::string> JsonCursor::string(StringText text) {
  const bool decode = text == StringText::DECODE;
  std::string out;
  for (;;) {
    const std::size_t start = index_;
    while (index_ < body_.size() && !ends_run(body_[index_])) ++index_;
    if (decode) out.append(body_.substr(start, index_ - start));
    const int c = peek();
    if (c == END) return std::unexpected(here("EOF while parsing a string"));
    if (c != '"' && c != '\\') {
      // A decoded string reports a control character past it, a skipped one at it.
      if (decode) eat();
      return std::unexpected(here(std::string(CONTROL_CHARACTER)));
    }
    eat();
    if (c == '"') break;
    if (auto escaped = escape(out, text); !escaped) return std::unexpected(std::move(escaped.error()));
  }
  if (decode && !is_valid_utf8(out)) return std::unexpected(here("invalid unicode code point"));
  return out;
}

JsonStatus JsonCursor::escape(std::string& out, StringText text) {
  const int c = next();
  if (c == END) return std::unexpected(here("EOF while parsing a string"));
  if (c == 'u') {
    if (text == StringText::DECODE) return unicode_escape(out);
    if (auto unit = hex4(); !unit) return std::unexpected(std::move(unit.error()));
    return {};
  }
  const std::size_t at = SHORT_ESCAPES.find(static_cast<char>(c));
  if (at == std::string_view::npos) return std::unexpected(here("invalid escape"));
  if (text == StringText::DECODE) out.push_back(SHORT_ESCAPED[at]);
  return {};
}

/// The code point of a \u escape whose `u` was consumed; a high surrogate needs its low one next.
JsonStatus JsonCursor::unicode_escape(std::string& out) {
  auto unit = hex4();
  if (!unit) return std::unexpected(std::move(unit.error()));
  if (is_low_surrogate(*unit)) return std::unexpected(here("lone leading surrogate in hex escape"));
  if (!is_high_surrogate(*unit)) {
    append_utf8(out, *unit);
    return {};
  }
  for (const int expected : {'\\', 'u'}) {
    const int got = peek();
    if (got == END) return std::unexpected(here("EOF while parsing a string"));
    eat();
    if (got != expected) return std::unexpected(here("unexpected end of hex escape"));
  }
  auto low = hex4();
  if (!low) return std::unexpected(std::move(low.error()));
  if (!is_low_surrogate(*low)) return std::unexpected(here("lone leading surrogate in hex escape"));
  append_utf8(out, 0x10000 + ((char32_t{*unit} - 0xD800) << 10) + (char32_t{*low} - 0xDC00));
  return {};
}

/// Four hex digits; a failure is reported just past the first byte that is not one.
JsonResult<char16_t> JsonCursor::hex4() {
  constexpr std::size_t ESCAPE_DIGITS = 4;
  if (body_.size() - index_ < ESCAPE_DIGITS) {
    index_ = body_.size();
    return std::unexpected(here("EOF while parsing a string"));
  }
  unsigned value = 0;
  for (std::size_t i = 0; i < ESCAPE_DIGITS; ++i) {
    const auto digit = hex_value(static_cast<unsigned char>(body_[index_++]));
    if (!digit) return std::unexpected(here("invalid escape"));
    value = (value << 4) | *digit;
  }
  return static_cast<char16_t>(value);
}

JsonStatus JsonCursor::literal(std::string_view word) {
  eat();
  for (char expected : word.substr(1)) {
    const int c = next();
    if (c == END) return std::unexpected(here("EOF while parsing a value"));
    if (c != static_cast<unsigned char>(expected)) return std::unexpected(here("expected ident"));
  }
  return {};
}

// A skipped container lets its items report what is missing after a comma, so a trailing comma
// reads "expected value" or "key must be a string" here, unlike in the containers that are bound.
// One loop over an explicit bracket stack, longer than most: nesting costs no recursion, and the
// state it carries from one item to the next would otherwise be threaded through several calls.
JsonStatus JsonCursor::skip_value() {
  std::string open;  // one '[' or '{' per enclosing bracket
  for (;;) {
    const int c = skip_whitespace();
    bool first = c == '[' || c == '{';
    if (first) {
      eat();
      open.push_back(static_cast<char>(c));
    } else if (auto skipped = skip_scalar(c); !skipped) {
      return skipped;
    }
    for (;;) {
      if (open.empty()) return {};
      const JsonContainer& container = open.back() == '{' ? JSON_OBJECT : JSON_ARRAY;
      auto item = next_item(container, first, AfterComma::ITEM_READER_CHECKS);
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item) break;
      eat();
      open.pop_back();
      first = false;
    }
    if (open.back() == '{') {
      if (auto name = member_name(StringText::SKIP); !name) return std::unexpected(std::move(name.error()));
      if (auto colon = expect_colon(); !colon) return colon;
    }
  }
}

JsonStatus JsonCursor::skip_scalar(int c) {
  switch (c) {
    case END:
      return std::unexpected(at_peek("EOF while parsing a value"));
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '"':
      eat();
      if (auto skipped = string(StringText::SKIP); !skipped)
        return std::unexpected(std::move(skipped.error()));
      return {};
    case '-':
      eat();
      return skip_number();
    default:
      if (is_json_digit(c)) return skip_number();
      return std::unexpected(at_peek("expected value"));
  }
}

/// Checks a number's syntax only: its magnitude does not matter for a skipped value.
JsonStatus JsonCursor::skip_number() {
  const int c = next();
  if (c == '0') {
    if (is_json_digit(peek())) return std::unexpected(at_peek("invalid number"));
  } else if (is_json_digit(c)) {
    while (is_json_digit(peek())) eat();
  } else {
    return std::unexpected(here("invalid number"));
  }
  if (peek() == '.') {
    eat();
    if (!is_json_digit(peek())) return std::unexpected(at_peek("invalid number"));
    while (is_json_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (!is_json_digit(next())) return std::unexpected(here("invalid number"));
    while (is_json_digit(peek())) eat();
  }
  return {};
}

}  // namespace morvane::hub
