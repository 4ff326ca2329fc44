#include "service/hub/control/start_params.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "service/hub/control/json_cursor.hpp"
#include "service/hub/control/value_description.hpp"

namespace morvane::hub {
namespace {

constexpr std::string_view STRUCT_NAME = "struct StartParams";
constexpr std::string_view STRING_EXPECTED = "a string";
constexpr std::size_t FIELD_COUNT = 2;

/// A field-level failure, placed where the struct ends.
std::unexpected<JsonFailure> unplaced(std::string message) {
  return std::unexpected(JsonFailure{std::move(message), 0, false});
}

/// Binds a whole body to `StartParams`, as an object with named members or an array of two.
class StartParamsReader {
 public:
  explicit StartParamsReader(JsonCursor& cursor) : cursor_(cursor) {}

  JsonResult<StartParams> read_document() {
    auto params = read_struct();
    if (!params) return params;
    if (cursor_.skip_whitespace() != JsonCursor::END)
      return std::unexpected(cursor_.at_peek("trailing characters"));
    return params;
  }

 private:
  JsonResult<StartParams> read_struct() {
    const int c = cursor_.skip_whitespace();
    if (c == JsonCursor::END) return std::unexpected(cursor_.at_peek("EOF while parsing a value"));
    if (c != '[' && c != '{') return std::unexpected(invalid_type(cursor_, STRUCT_NAME));
    cursor_.eat();
    auto params = c == '{' ? read_members() : read_elements();
    // The closing bracket is consumed even when the members failed; it moves unplaced failures.
    const JsonStatus closed = cursor_.close(c == '{' ? JSON_OBJECT : JSON_ARRAY);
    if (!params) return std::unexpected(cursor_.placed(std::move(params.error())));
    if (!closed) return std::unexpected(closed.error());
    return params;
  }

  JsonResult<StartParams> read_members() {
    std::optional<std::string> path;
    std::optional<std::string> arg;
    for (bool first = true;; first = false) {
      auto more = cursor_.next_item(JSON_OBJECT, first, AfterComma::ITEM_REQUIRED);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto key = cursor_.member_name(StringText::DECODE);
      if (!key) return std::unexpected(std::move(key.error()));
      std::optional<std::string>* field = *key == "path" ? &path : *key == "arg" ? &arg : nullptr;
      if (field != nullptr && field->has_value()) return unplaced("duplicate field `" + *key + "`");
      if (auto colon = cursor_.expect_colon(); !colon) return std::unexpected(std::move(colon.error()));
      if (field == nullptr) {
        if (auto skipped = cursor_.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      auto value = read_string_value();
      if (!value) return std::unexpected(std::move(value.error()));
      *field = std::move(*value);
    }
    if (!path) return unplaced("missing field `path`");
    if (!arg) return unplaced("missing field `arg`");
    return StartParams{std::move(*path), std::move(*arg)};
  }

  JsonResult<StartParams> read_elements() {
    std::array<std::string, FIELD_COUNT> values;
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
      auto more = cursor_.next_item(JSON_ARRAY, i == 0, AfterComma::ITEM_REQUIRED);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        return unplaced("invalid length " + std::to_string(i) + ", expected " + std::string(STRUCT_NAME) +
                        " with " + std::to_string(FIELD_COUNT) + " elements");
      }
      auto value = read_string_value();
      if (!value) return std::unexpected(std::move(value.error()));
      values[i] = std::move(*value);
    }
    if (auto extra = refuse_extra_element(); !extra) return std::unexpected(std::move(extra.error()));
    return StartParams{std::move(values[0]), std::move(values[1])};
  }

  /// After the last field a comma is refused: as a trailing comma when the array ends right after it.
  JsonStatus refuse_extra_element() {
    if (cursor_.skip_whitespace() != ',') return {};
    cursor_.eat();
    const bool ends = cursor_.skip_whitespace() == JSON_ARRAY.close;
    return std::unexpected(cursor_.at_peek(ends ? "trailing comma" : "trailing characters"));
  }

  JsonResult<std::string> read_string_value() {
    const int c = cursor_.skip_whitespace();
    if (c == JsonCursor::END) return std::unexpected(cursor_.at_peek("EOF while parsing a value"));
    if (c != '"') return std::unexpected(invalid_type(cursor_, STRING_EXPECTED));
    cursor_.eat();
    return cursor_.string(StringText::DECODE);
  }

  JsonCursor& cursor_;
};

}  // namespace

std::expected<StartParams, std::string> parse_start_params(std::string_view body) {
  JsonCursor cursor(body);
  auto params = StartParamsReader(cursor).read_document();
  if (!params) return std::unexpected(params.error().message + cursor.place(params.error().offset));
  return std::move(*params);
}

}  // namespace morvane::hub
