#include "service/hub/control/start_params.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "service/hub/control/unprintable_table.hpp"
#include "service/hub/utf8.hpp"

namespace morvane::hub {
namespace {

constexpr std::string_view STRUCT_NAME = "struct StartParams";
constexpr std::string_view STRING_EXPECTED = "a string";
constexpr std::size_t FIELD_COUNT = 2;
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
// Beyond this power a decimal exponent leaves the range of a double.
constexpr int MAX_POW10 = 308;

/// A failure and the byte offset it is reported at; `positioned` is false for
/// field-level failures that take the offset of the point where the struct ends.
struct Failure {
  std::string message;
  std::size_t offset = 0;
  bool positioned = true;
};

template <typename T>
using Result = std::expected<T, Failure>;
using Status = Result<void>;

std::unexpected<Failure> unplaced(std::string message) {
  return std::unexpected(Failure{std::move(message), 0, false});
}

const std::array<double, MAX_POW10 + 1>& powers_of_ten() {
  static const auto table = [] {
    std::array<double, MAX_POW10 + 1> powers{};
    for (int i = 0; i <= MAX_POW10; ++i) {
      const std::string text = "1e" + std::to_string(i);
      std::from_chars(text.data(), text.data() + text.size(), powers[i]);
    }
    return powers;
  }();
  return table;
}

/// Significant digits and decimal exponent of `value` (d.ddd x 10^exponent), in scientific form.
std::pair<std::string, int> scientific_digits(double value, std::optional<int> precision) {
  // Enough digits for the exact expansion of any double (at most 767 significant digits).
  std::array<char, 1024> buffer{};
  const auto result = precision ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                                std::chars_format::scientific, *precision)
                                : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                                std::chars_format::scientific);
  std::string_view text(buffer.data(), result.ptr - buffer.data());
  if (text.front() == '-') text.remove_prefix(1);
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exp_text = text.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  return {digits, exponent};
}

/// The shortest digits that read back as `value`; when the value lies exactly halfway between
/// two such candidates, the upper one is taken.
std::pair<std::string, int> shortest_digits(double value) {
  constexpr int EXACT_PRECISION = 800;
  auto [digits, exponent] = scientific_digits(value, std::nullopt);
  if (value == 0.0) return {digits, exponent};
  const auto [exact, exact_exponent] = scientific_digits(value, EXACT_PRECISION);
  const std::size_t n = digits.size();
  if (exact_exponent != exponent || exact[n] != '5' ||
      exact.find_first_not_of('0', n + 1) != std::string::npos) {
    return {digits, exponent};
  }
  std::string upper = exact.substr(0, n);
  std::size_t i = n;
  while (i > 0 && upper[i - 1] == '9') upper[--i] = '0';
  if (i == 0) return {"1", exponent + 1};
  ++upper[i - 1];
  upper.erase(upper.find_last_not_of('0') + 1);
  return {upper, exponent};
}

/// Shortest round-trip digits, written out in full without an exponent.
std::string format_float(double value) {
  const auto [digits, exponent] = shortest_digits(value);
  std::string out = std::signbit(value) ? "-" : "";
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

// The lookup below relies on this order.
static_assert(std::ranges::is_sorted(UNPRINTABLE_RANGES, {}, &CodePointRange::last));

/// Characters a debug rendering writes as \u{..}: separators other than the plain space, controls,
/// format characters, surrogates, private use, unassigned code points and grapheme extenders.
bool needs_unicode_escape(char32_t c) {
  const auto range = std::ranges::lower_bound(UNPRINTABLE_RANGES, c, {}, &CodePointRange::last);
  return range != UNPRINTABLE_RANGES.end() && range->first <= c;
}

/// Decodes one UTF-8 sequence of already validated text.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

/// A string in double quotes, escaped the way a debug rendering of text does it.
std::string quote_for_message(std::string_view text) {
  static constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(text, i);
    switch (c) {
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (!needs_unicode_escape(c)) {
      out += text.substr(start, i - start);
      continue;
    }
    std::string hex;
    for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), HEX_DIGITS[v & 0xF]);
    out += "\\u{" + hex + "}";
  }
  return out + "\"";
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

std::optional<unsigned> hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

/// True when `value * 10 + digit` would exceed `limit`.
template <typename T>
bool overflows(T value, unsigned digit, T limit) {
  return value >= limit / 10 && (value > limit / 10 || static_cast<T>(digit) > limit % 10);
}

/// Reads a whole body as `StartParams`, reporting failures at the byte where reading stopped.
/// Values of unknown members are skipped with an explicit bracket stack, never by recursion.
class Reader {
 public:
  explicit Reader(std::string_view body) : body_(body) {}

  Result<StartParams> read_document() {
    auto params = read_struct();
    if (!params) return params;
    if (skip_whitespace() != END) return std::unexpected(at_peek("trailing characters"));
    return params;
  }

  /// Line and column of a byte offset: LFs before it, and bytes since the last one.
  std::string place(std::size_t offset) const {
    const std::string_view before = body_.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_lf = before.rfind('\n');
    const std::size_t column = last_lf == std::string_view::npos ? offset : offset - last_lf - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

 private:
  static constexpr int END = -1;

  int peek() const { return index_ < body_.size() ? static_cast<unsigned char>(body_[index_]) : END; }
  int next() { return index_ < body_.size() ? static_cast<unsigned char>(body_[index_++]) : END; }
  void eat() { ++index_; }

  // A failure caused by a byte already consumed, or by the end of the body.
  Failure here(std::string message) const { return {std::move(message), index_}; }
  // A failure caused by the byte under the cursor, which counts as read.
  Failure at_peek(std::string message) const {
    return {std::move(message), std::min(body_.size(), index_ + 1)};
  }
  Failure placed(Failure failure) const {
    if (!failure.positioned) failure = here(std::move(failure.message));
    return failure;
  }

  int skip_whitespace() {
    while (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r') eat();
    return peek();
  }

  Result<StartParams> read_struct() {
    const int c = skip_whitespace();
    if (c == END) return std::unexpected(at_peek("EOF while parsing a value"));
    if (c != '[' && c != '{') return std::unexpected(invalid_type(STRUCT_NAME));
    eat();
    auto params = c == '{' ? read_members() : read_elements();
    // The closing bracket is consumed even when the members failed; it moves unplaced failures.
    const Status closed = c == '{' ? close_object() : close_array();
    if (!params) return std::unexpected(placed(std::move(params.error())));
    if (!closed) return std::unexpected(closed.error());
    return params;
  }

  Result<StartParams> read_members() {
    std::optional<std::string> path;
    std::optional<std::string> arg;
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::optional<std::string>* field = **key == "path" ? &path : **key == "arg" ? &arg : nullptr;
      if (field == nullptr) {
        if (auto colon = expect_colon(); !colon) return std::unexpected(std::move(colon.error()));
        if (auto skipped = skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      if (field->has_value()) return unplaced("duplicate field `" + **key + "`");
      if (auto colon = expect_colon(); !colon) return std::unexpected(std::move(colon.error()));
      auto value = read_string_value();
      if (!value) return std::unexpected(std::move(value.error()));
      *field = std::move(*value);
    }
    if (!path) return unplaced("missing field `path`");
    if (!arg) return unplaced("missing field `arg`");
    return StartParams{std::move(*path), std::move(*arg)};
  }

  Result<StartParams> read_elements() {
    std::array<std::string, FIELD_COUNT> values;
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
      auto value = next_element(i == 0);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!*value) {
        return unplaced("invalid length " + std::to_string(i) + ", expected " + std::string(STRUCT_NAME) +
                        " with " + std::to_string(FIELD_COUNT) + " elements");
      }
      values[i] = std::move(**value);
    }
    return StartParams{std::move(values[0]), std::move(values[1])};
  }

  /// The next member name, or nothing at the closing brace (left unread).
  Result<std::optional<std::string>> next_key(bool first) {
    int c = skip_whitespace();
    if (c == '}') return std::nullopt;
    if (c == END) return std::unexpected(at_peek("EOF while parsing an object"));
    if (c == ',' && !first) {
      eat();
      c = skip_whitespace();
    } else if (!first) {
      return std::unexpected(at_peek("expected `,` or `}`"));
    }
    if (c == '"') {
      eat();
      return read_string();
    }
    if (c == '}') return std::unexpected(at_peek("trailing comma"));
    if (c == END) return std::unexpected(at_peek("EOF while parsing a value"));
    return std::unexpected(at_peek("key must be a string"));
  }

  /// The next array element as a string, or nothing at the closing bracket (left unread).
  Result<std::optional<std::string>> next_element(bool first) {
    int c = skip_whitespace();
    if (c == ']') return std::nullopt;
    if (c == END) return std::unexpected(at_peek("EOF while parsing a list"));
    if (c == ',' && !first) {
      eat();
      c = skip_whitespace();
    } else if (!first) {
      return std::unexpected(at_peek("expected `,` or `]`"));
    }
    if (c == ']') return std::unexpected(at_peek("trailing comma"));
    if (c == END) return std::unexpected(at_peek("EOF while parsing a value"));
    auto value = read_string_value();
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::string>(std::move(*value));
  }

  Status expect_colon() {
    const int c = skip_whitespace();
    if (c == ':') {
      eat();
      return {};
    }
    return std::unexpected(at_peek(c == END ? "EOF while parsing an object" : "expected `:`"));
  }

  Status close_object() {
    const int c = skip_whitespace();
    if (c == '}') {
      eat();
      return {};
    }
    if (c == END) return std::unexpected(at_peek("EOF while parsing an object"));
    return std::unexpected(at_peek(c == ',' ? "trailing comma" : "trailing characters"));
  }

  Status close_array() {
    const int c = skip_whitespace();
    if (c == ']') {
      eat();
      return {};
    }
    if (c == END) return std::unexpected(at_peek("EOF while parsing a list"));
    if (c == ',') {
      eat();
      return std::unexpected(at_peek(skip_whitespace() == ']' ? "trailing comma" : "trailing characters"));
    }
    return std::unexpected(at_peek("trailing characters"));
  }

  Result<std::string> read_string_value() {
    const int c = skip_whitespace();
    if (c == END) return std::unexpected(at_peek("EOF while parsing a value"));
    if (c != '"') return std::unexpected(invalid_type(STRING_EXPECTED));
    eat();
    return read_string();
  }

  /// Reads the value under the cursor only to describe it in an "invalid type" failure.
  Failure invalid_type(std::string_view expected) {
    auto found = describe_value();
    if (!found) return std::move(found.error());
    return here("invalid type: " + *found + ", expected " + std::string(expected));
  }

  Result<std::string> describe_value() {
    switch (peek()) {
      case 'n':
        return described(literal("null"), "null");
      case 't':
        return described(literal("true"), "boolean `true`");
      case 'f':
        return described(literal("false"), "boolean `false`");
      case '[':
        return std::string("sequence");
      case '{':
        return std::string("map");
      case '"': {
        eat();
        auto text = read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        return "string " + quote_for_message(*text);
      }
      case '-':
        eat();
        return read_number(false);
      default:
        if (is_digit(peek())) return read_number(true);
        return std::unexpected(at_peek("expected value"));
    }
  }

  static Result<std::string> described(Status read, std::string description) {
    if (!read) return std::unexpected(std::move(read.error()));
    return description;
  }

  /// Consumes `word`, whose first byte is under the cursor.
  Status literal(std::string_view word) {
    eat();
    for (char expected : word.substr(1)) {
      const int c = next();
      if (c == END) return std::unexpected(here("EOF while parsing a value"));
      if (c != static_cast<unsigned char>(expected)) return std::unexpected(here("expected ident"));
    }
    return {};
  }

  // ---- numbers -------------------------------------------------------------------------------

  /// Reads a number after its optional minus sign and describes it.
  Result<std::string> read_number(bool positive) {
    const int c = next();
    if (c == END) return std::unexpected(here("EOF while parsing a value"));
    if (!is_digit(c)) return std::unexpected(here("invalid number"));
    std::uint64_t significand = static_cast<unsigned>(c - '0');
    if (c == '0' && is_digit(peek())) return std::unexpected(at_peek("invalid number"));
    while (c != '0' && is_digit(peek())) {
      const auto digit = static_cast<unsigned>(peek() - '0');
      if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        return float_text(read_long_integer(positive, significand));
      }
      eat();
      significand = significand * 10 + digit;
    }
    if (peek() == '.') return float_text(read_fraction(positive, significand, 0));
    if (peek() == 'e' || peek() == 'E') return float_text(read_exponent(positive, significand, 0));
    if (positive) return "integer `" + std::to_string(significand) + "`";
    const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    // Past the signed range, and negative zero, the value is floating point.
    if (negated >= 0) return "floating point `" + format_float(-static_cast<double>(significand)) + "`";
    return "integer `" + std::to_string(negated) + "`";
  }

  static Result<std::string> float_text(Result<double> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    return "floating point `" + format_float(*value) + "`";
  }

  /// Digits that no longer fit the significand only scale it.
  Result<double> read_long_integer(bool positive, std::uint64_t significand) {
    std::int32_t exponent = 0;
    while (is_digit(peek())) {
      eat();
      if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
    }
    if (peek() == '.') return read_fraction(positive, significand, exponent);
    if (peek() == 'e' || peek() == 'E') return read_exponent(positive, significand, exponent);
    return from_parts(positive, significand, exponent);
  }

  Result<double> read_fraction(bool positive, std::uint64_t significand, std::int32_t exponent) {
    eat();
    if (!is_digit(peek())) {
      return std::unexpected(at_peek(peek() == END ? "EOF while parsing a value" : "invalid number"));
    }
    std::int32_t fraction_digits = 0;
    while (is_digit(peek())) {
      const auto digit = static_cast<unsigned>(peek() - '0');
      if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        // Digits past the significand's precision change nothing.
        while (is_digit(peek())) eat();
        break;
      }
      eat();
      significand = significand * 10 + digit;
      --fraction_digits;
    }
    exponent += fraction_digits;
    if (peek() == 'e' || peek() == 'E') return read_exponent(positive, significand, exponent);
    return from_parts(positive, significand, exponent);
  }

  Result<double> read_exponent(bool positive, std::uint64_t significand, std::int32_t start) {
    eat();
    const bool positive_exp = peek() != '-';
    if (peek() == '+' || peek() == '-') eat();
    const int c = next();
    if (c == END) return std::unexpected(here("EOF while parsing a value"));
    if (!is_digit(c)) return std::unexpected(here("invalid number"));
    std::int32_t exp = c - '0';
    while (is_digit(peek())) {
      eat();
      const auto digit = static_cast<unsigned>(body_[index_ - 1] - '0');
      if (overflows<std::int32_t>(exp, digit, std::numeric_limits<std::int32_t>::max())) {
        return exponent_overflow(positive, significand == 0, positive_exp);
      }
      exp = exp * 10 + static_cast<std::int32_t>(digit);
    }
    const std::int64_t total = positive_exp ? std::int64_t{start} + exp : std::int64_t{start} - exp;
    const auto clamped = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        total, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return from_parts(positive, significand, clamped);
  }

  Result<double> exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
    if (!zero_significand && positive_exp) return std::unexpected(here("number out of range"));
    while (is_digit(peek())) eat();
    return positive ? 0.0 : -0.0;
  }

  /// significand * 10^exponent, scaled in steps of the largest exact power table entry.
  Result<double> from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
    double f = static_cast<double>(significand);
    const auto& powers = powers_of_ten();
    for (;;) {
      const std::int64_t magnitude = exponent < 0 ? -std::int64_t{exponent} : exponent;
      if (magnitude <= MAX_POW10) {
        if (exponent >= 0) {
          f *= powers[magnitude];
          if (std::isinf(f)) return std::unexpected(here("number out of range"));
        } else {
          f /= powers[magnitude];
        }
        break;
      }
      if (f == 0.0) break;
      if (exponent >= 0) return std::unexpected(here("number out of range"));
      f /= powers[MAX_POW10];
      exponent += MAX_POW10;
    }
    return positive ? f : -f;
  }

  // ---- strings -------------------------------------------------------------------------------

  /// Reads the rest of a string whose opening quote was consumed; the text must be valid UTF-8.
  Result<std::string> read_string() {
    std::string out;
    for (;;) {
      const std::size_t start = index_;
      while (index_ < body_.size() && !ends_run(body_[index_])) ++index_;
      out.append(body_.substr(start, index_ - start));
      const int c = next();
      if (c == END) return std::unexpected(here("EOF while parsing a string"));
      if (c == '"') break;
      if (c != '\\') return std::unexpected(here(std::string(CONTROL_CHARACTER)));
      if (auto escaped = read_escape(out); !escaped) return std::unexpected(std::move(escaped.error()));
    }
    if (!is_valid_utf8(out)) return std::unexpected(here("invalid unicode code point"));
    return out;
  }

  static bool ends_run(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

  Status read_escape(std::string& out) {
    const int c = next();
    switch (c) {
      case END:
        return std::unexpected(here("EOF while parsing a string"));
      case '"':
        out.push_back('"');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case '/':
        out.push_back('/');
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        return std::unexpected(here("invalid escape"));
    }
    auto unit = read_hex4();
    if (!unit) return std::unexpected(std::move(unit.error()));
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      return std::unexpected(here("lone leading surrogate in hex escape"));
    }
    if (*unit < 0xD800 || *unit > 0xDBFF) {
      append_utf8(out, *unit);
      return {};
    }
    for (const int expected : {'\\', 'u'}) {
      const int got = peek();
      if (got == END) return std::unexpected(here("EOF while parsing a string"));
      eat();
      if (got != expected) return std::unexpected(here("unexpected end of hex escape"));
    }
    auto low = read_hex4();
    if (!low) return std::unexpected(std::move(low.error()));
    if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(here("lone leading surrogate in hex escape"));
    append_utf8(out, 0x10000 + ((char32_t{*unit} - 0xD800) << 10) + (char32_t{*low} - 0xDC00));
    return {};
  }

  /// Four hex digits; a failure is reported just past the first byte that is not one.
  Result<char16_t> read_hex4() {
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

  // ---- skipping unknown members --------------------------------------------------------------

  /// Skips one value of any shape. Open brackets are kept on an explicit stack.
  Status skip_value() {
    std::string open;  // one '[' or '{' per enclosing bracket
    for (;;) {
      const int c = skip_whitespace();
      bool opened = false;
      if (c == '[' || c == '{') {
        eat();
        open.push_back(static_cast<char>(c));
        opened = true;
      } else if (auto skipped = skip_scalar(c); !skipped) {
        return skipped;
      }
      auto resumed = close_finished(open, !opened);
      if (!resumed) return resumed;
      if (open.empty()) return {};
      if (open.back() == '{') {
        if (auto key = skip_member_name(); !key) return key;
      }
    }
  }

  /// After a value (or an opening bracket), consumes closing brackets and the comma that
  /// starts the next value. Leaves `open` empty when the outermost value has ended.
  Status close_finished(std::string& open, bool after_value) {
    if (open.empty()) return {};
    for (;;) {
      const char kind = open.back();
      const int c = skip_whitespace();
      if (c == END) {
        return std::unexpected(
            at_peek(kind == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (c == ',' && after_value) {
        eat();
        return {};
      }
      if (c != (kind == '[' ? ']' : '}')) {
        if (!after_value) return {};
        return std::unexpected(at_peek(kind == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      eat();
      open.pop_back();
      if (open.empty()) return {};
      after_value = true;
    }
  }

  Status skip_member_name() {
    const int c = skip_whitespace();
    if (c == END) return std::unexpected(at_peek("EOF while parsing an object"));
    if (c != '"') return std::unexpected(at_peek("key must be a string"));
    eat();
    if (auto skipped = skip_string(); !skipped) return skipped;
    return expect_colon();
  }

  Status skip_scalar(int c) {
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
        return skip_string();
      case '-':
        eat();
        return skip_number();
      default:
        if (is_digit(c)) return skip_number();
        return std::unexpected(at_peek("expected value"));
    }
  }

  /// Checks a number's syntax only: its magnitude does not matter for a skipped value.
  Status skip_number() {
    const int c = next();
    if (c == '0') {
      if (is_digit(peek())) return std::unexpected(at_peek("invalid number"));
    } else if (is_digit(c)) {
      while (is_digit(peek())) eat();
    } else {
      return std::unexpected(here("invalid number"));
    }
    if (peek() == '.') {
      eat();
      if (!is_digit(peek())) return std::unexpected(at_peek("invalid number"));
      while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
      eat();
      if (peek() == '+' || peek() == '-') eat();
      if (!is_digit(next())) return std::unexpected(here("invalid number"));
      while (is_digit(peek())) eat();
    }
    return {};
  }

  /// Skips the rest of a string: escapes must be well formed, the text is not decoded.
  Status skip_string() {
    for (;;) {
      while (index_ < body_.size() && !ends_run(body_[index_])) ++index_;
      const int c = peek();
      if (c == END) return std::unexpected(here("EOF while parsing a string"));
      if (c == '"') {
        eat();
        return {};
      }
      if (c != '\\') return std::unexpected(here(std::string(CONTROL_CHARACTER)));
      eat();
      const int escape = next();
      if (escape == END) return std::unexpected(here("EOF while parsing a string"));
      if (escape == 'u') {
        if (auto unit = read_hex4(); !unit) return std::unexpected(std::move(unit.error()));
      } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(escape)) == std::string_view::npos) {
        return std::unexpected(here("invalid escape"));
      }
    }
  }

  std::string_view body_;
  std::size_t index_ = 0;
};

}  // namespace

std::expected<StartParams, std::string> parse_start_params(std::string_view body) {
  Reader reader(body);
  auto params = reader.read_document();
  if (!params) return std::unexpected(params.error().message + reader.place(params.error().offset));
  return std::move(*params);
}

}  // namespace morvane::hub
