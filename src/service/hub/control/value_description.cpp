#include "service/hub/control/value_description.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "service/hub/control/unprintable_table.hpp"

namespace morvane::hub {
namespace {

using namespace std::string_view_literals;

// Beyond this power a decimal exponent leaves the range of a double.
constexpr int MAX_POW10 = 308;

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

/// The characters a debug rendering writes with a backslash and one letter, and those letters.
constexpr std::u32string_view SHORT_QUOTED = U"\0\t\r\n\\\""sv;
constexpr std::string_view SHORT_QUOTES = "0trn\\\"";
static_assert(SHORT_QUOTED.size() == SHORT_QUOTES.size());

/// A string in double quotes, escaped the way a debug rendering of text does it.
std::string quote_for_message(std::string_view text) {
  static constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(text, i);
    if (const std::size_t at = SHORT_QUOTED.find(c); at != std::u32string_view::npos) {
      out += '\\';
      out += SHORT_QUOTES[at];
    } else if (!needs_unicode_escape(c)) {
      out += text.substr(start, i - start);
    } else {
      std::string hex;
      for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), HEX_DIGITS[v & 0xF]);
      out += "\\u{" + hex + "}";
    }
  }
  return out + "\"";
}

/// True when `value * 10 + digit` would exceed `limit`.
template <typename T>
bool overflows(T value, unsigned digit, T limit) {
  return value >= limit / 10 && (value > limit / 10 || static_cast<T>(digit) > limit % 10);
}

/// Evaluates a number with the cursor for its text, the way a decoder that keeps a 64-bit integer
/// exact and turns the rest into a double does; failures are the syntax and range ones.
class NumberReader {
 public:
  explicit NumberReader(JsonCursor& cursor) : cursor_(cursor) {}

  /// Reads a number after its optional minus sign and describes it.
  JsonResult<std::string> describe(bool positive) {
    const int c = cursor_.next();
    if (c == JsonCursor::END) return std::unexpected(cursor_.here("EOF while parsing a value"));
    if (!is_json_digit(c)) return std::unexpected(cursor_.here("invalid number"));
    std::uint64_t significand = static_cast<unsigned>(c - '0');
    if (c == '0' && is_json_digit(cursor_.peek())) return std::unexpected(cursor_.at_peek("invalid number"));
    while (c != '0' && is_json_digit(cursor_.peek())) {
      const auto digit = static_cast<unsigned>(cursor_.peek() - '0');
      if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        return float_text(long_integer(positive, significand));
      }
      cursor_.eat();
      significand = significand * 10 + digit;
    }
    if (cursor_.peek() == '.') return float_text(fraction(positive, significand, 0));
    if (at_exponent()) return float_text(exponent(positive, significand, 0));
    if (positive) return "integer `" + std::to_string(significand) + "`";
    const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    // Past the signed range, and negative zero, the value is floating point.
    if (negated >= 0) return "floating point `" + format_float(-static_cast<double>(significand)) + "`";
    return "integer `" + std::to_string(negated) + "`";
  }

 private:
  static JsonResult<std::string> float_text(JsonResult<double> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    return "floating point `" + format_float(*value) + "`";
  }

  bool at_exponent() const { return cursor_.peek() == 'e' || cursor_.peek() == 'E'; }

  /// Digits that no longer fit the significand only scale it.
  JsonResult<double> long_integer(bool positive, std::uint64_t significand) {
    std::int32_t scale = 0;
    while (is_json_digit(cursor_.peek())) {
      cursor_.eat();
      if (scale < std::numeric_limits<std::int32_t>::max()) ++scale;
    }
    if (cursor_.peek() == '.') return fraction(positive, significand, scale);
    if (at_exponent()) return exponent(positive, significand, scale);
    return from_parts(positive, significand, scale);
  }

  JsonResult<double> fraction(bool positive, std::uint64_t significand, std::int32_t scale) {
    cursor_.eat();
    if (!is_json_digit(cursor_.peek())) {
      return std::unexpected(cursor_.at_peek(cursor_.peek() == JsonCursor::END ? "EOF while parsing a value"
                                                                               : "invalid number"));
    }
    std::int32_t fraction_digits = 0;
    while (is_json_digit(cursor_.peek())) {
      const auto digit = static_cast<unsigned>(cursor_.peek() - '0');
      if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        // Digits past the significand's precision change nothing.
        while (is_json_digit(cursor_.peek())) cursor_.eat();
        break;
      }
      cursor_.eat();
      significand = significand * 10 + digit;
      --fraction_digits;
    }
    scale += fraction_digits;
    if (at_exponent()) return exponent(positive, significand, scale);
    return from_parts(positive, significand, scale);
  }

  JsonResult<double> exponent(bool positive, std::uint64_t significand, std::int32_t scale) {
    cursor_.eat();
    const bool positive_exp = cursor_.peek() != '-';
    if (cursor_.peek() == '+' || cursor_.peek() == '-') cursor_.eat();
    const int c = cursor_.next();
    if (c == JsonCursor::END) return std::unexpected(cursor_.here("EOF while parsing a value"));
    if (!is_json_digit(c)) return std::unexpected(cursor_.here("invalid number"));
    std::int32_t exp = c - '0';
    while (is_json_digit(cursor_.peek())) {
      const auto digit = static_cast<unsigned>(cursor_.peek() - '0');
      cursor_.eat();
      if (overflows<std::int32_t>(exp, digit, std::numeric_limits<std::int32_t>::max())) {
        return exponent_overflow(positive, significand == 0, positive_exp);
      }
      exp = exp * 10 + static_cast<std::int32_t>(digit);
    }
    const std::int64_t total = positive_exp ? std::int64_t{scale} + exp : std::int64_t{scale} - exp;
    const auto clamped = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        total, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return from_parts(positive, significand, clamped);
  }

  JsonResult<double> exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
    if (!zero_significand && positive_exp) return std::unexpected(cursor_.here("number out of range"));
    while (is_json_digit(cursor_.peek())) cursor_.eat();
    return positive ? 0.0 : -0.0;
  }

  /// significand * 10^scale, scaled in steps of the largest exact power table entry.
  JsonResult<double> from_parts(bool positive, std::uint64_t significand, std::int32_t scale) {
    double f = static_cast<double>(significand);
    const auto& powers = powers_of_ten();
    for (;;) {
      const std::int64_t magnitude = scale < 0 ? -std::int64_t{scale} : scale;
      if (magnitude <= MAX_POW10) {
        if (scale >= 0) {
          f *= powers[magnitude];
          if (std::isinf(f)) return std::unexpected(cursor_.here("number out of range"));
        } else {
          f /= powers[magnitude];
        }
        break;
      }
      if (f == 0.0) break;
      if (scale >= 0) return std::unexpected(cursor_.here("number out of range"));
      f /= powers[MAX_POW10];
      scale += MAX_POW10;
    }
    return positive ? f : -f;
  }

  JsonCursor& cursor_;
};

JsonResult<std::string> described(JsonStatus read, std::string description) {
  if (!read) return std::unexpected(std::move(read.error()));
  return description;
}

/// What an "invalid type" message calls the value under the cursor, read to its end (a container
/// only by its opening bracket).
JsonResult<std::string> describe_value(JsonCursor& cursor) {
  switch (cursor.peek()) {
    case 'n':
      return described(cursor.literal("null"), "null");
    case 't':
      return described(cursor.literal("true"), "boolean `true`");
    case 'f':
      return described(cursor.literal("false"), "boolean `false`");
    case '[':
      return std::string("sequence");
    case '{':
      return std::string("map");
    case '"': {
      cursor.eat();
      auto text = cursor.string(StringText::DECODE);
      if (!text) return std::unexpected(std::move(text.error()));
      return "string " + quote_for_message(*text);
    }
    case '-':
      cursor.eat();
      return NumberReader(cursor).describe(false);
    default:
      if (is_json_digit(cursor.peek())) return NumberReader(cursor).describe(true);
      return std::unexpected(cursor.at_peek("expected value"));
  }
}

}  // namespace

JsonFailure invalid_type(JsonCursor& cursor, std::string_view expected) {
  auto found = describe_value(cursor);
  if (!found) return std::move(found.error());
  return cursor.here("invalid type: " + *found + ", expected " + std::string(expected));
}

}  // namespace morvane::hub
