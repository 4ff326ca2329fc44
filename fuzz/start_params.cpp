// The start-body reader on arbitrary bytes: it never crashes, every failure says where reading
// stopped, and what it accepts reads back the same from a plain encoding.
#include "service/hub/control/start_params.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "service/hub/utf8.hpp"

namespace {

using morvane::fuzz::check;

std::string json_string(std::string_view text) {
  static constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += HEX_DIGITS[byte >> 4];
      out += HEX_DIGITS[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

/// The failure text ends with " at line L column C", with L no further than the body's lines.
void check_place(std::string_view message, std::string_view body) {
  constexpr std::string_view AT_LINE = " at line ";
  const std::size_t at = message.rfind(AT_LINE);
  check(at != std::string_view::npos, "a failure names its line");
  const std::string_view place = message.substr(at + AT_LINE.size());
  std::size_t line = 0;
  std::size_t i = 0;
  for (; i < place.size() && place[i] >= '0' && place[i] <= '9'; ++i) line = line * 10 + (place[i] - '0');
  check(i > 0 && line >= 1, "the line is a positive number");
  check(place.substr(i).starts_with(" column "), "the column follows the line");
  std::size_t line_feeds = 0;
  for (char c : body) line_feeds += c == '\n';
  check(line <= line_feeds + 1, "the line lies within the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = morvane::fuzz::as_text(data, size);
  const auto params = morvane::hub::parse_start_params(body);
  if (!params) {
    check(morvane::hub::is_valid_utf8(params.error()), "the failure text is UTF-8");
    check_place(params.error(), body);
    return 0;
  }
  check(morvane::hub::is_valid_utf8(params->path) && morvane::hub::is_valid_utf8(params->arg),
        "accepted strings are UTF-8");
  const std::string again =
      "{\"path\":" + json_string(params->path) + ",\"arg\":" + json_string(params->arg) + "}";
  const auto reread = morvane::hub::parse_start_params(again);
  check(reread && reread->path == params->path && reread->arg == params->arg, "accepted values read back");
  return 0;
}
