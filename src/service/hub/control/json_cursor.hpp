#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace morvane::hub {

/// A failure and the byte offset it is reported at; `positioned` is false for
/// field-level failures that take the offset of the point where the struct ends.
struct JsonFailure {
  std::string message;
  std::size_t offset = 0;
  bool positioned = true;
};

template <typename T>
using JsonResult = std::expected<T, JsonFailure>;
using JsonStatus = JsonResult<void>;

/// The brackets of one container kind and the messages that name it.
struct JsonContainer {
  int open;
  int close;
  std::string_view end_of_body;   // the body ended inside the container
  std::string_view no_separator;  // an item is followed by neither a comma nor the closing bracket
};

inline constexpr JsonContainer JSON_OBJECT{'{', '}', "EOF while parsing an object", "expected `,` or `}`"};
inline constexpr JsonContainer JSON_ARRAY{'[', ']', "EOF while parsing a list", "expected `,` or `]`"};

/// True for an ASCII decimal digit; END is none.
inline bool is_json_digit(int c) { return c >= '0' && c <= '9'; }

/// After a comma: whether the container checks that an item follows, or leaves that to the item's reader.
enum class AfterComma { ITEM_REQUIRED, ITEM_READER_CHECKS };

/// Whether a string's text is wanted, or only its syntax checked.
enum class StringText { DECODE, SKIP };

/// A read position in a JSON body and the syntax steps that move it; failures carry the byte offset
/// where reading stopped. Values of any shape are skipped with an explicit bracket stack.
class JsonCursor {
 public:
  /// What `peek` and `next` return at the end of the body.
  static constexpr int END = -1;

  /// A cursor at the start of `body`, which must outlive it.
  explicit JsonCursor(std::string_view body) : body_(body) {}

  /// The byte under the cursor, or END.
  int peek() const { return index_ < body_.size() ? static_cast<unsigned char>(body_[index_]) : END; }
  /// The byte under the cursor, consumed; END does not move the cursor.
  int next() { return index_ < body_.size() ? static_cast<unsigned char>(body_[index_++]) : END; }
  /// Consumes the byte under the cursor.
  void eat() { ++index_; }
  /// A failure caused by a byte already consumed, or by the end of the body.
  JsonFailure here(std::string message) const { return {std::move(message), index_}; }
  /// A failure caused by the byte under the cursor, which counts as read.
  JsonFailure at_peek(std::string message) const;
  /// `failure`, placed at the cursor unless it already has a place.
  JsonFailure placed(JsonFailure failure) const;
  /// " at line L column C" for a byte offset: L counts the LFs before it, C the bytes since the last one.
  std::string place(std::size_t offset) const;

  /// Moves past whitespace; returns the byte under the cursor, or END.
  int skip_whitespace();
  /// Moves to the next item of a container whose opening bracket was consumed: false at the closing
  /// bracket (left unread), true before an item (on it, or just past the comma for ITEM_READER_CHECKS).
  JsonResult<bool> next_item(const JsonContainer& container, bool first, AfterComma after_comma);
  /// Consumes the closing bracket of a container whose items were read.
  JsonStatus close(const JsonContainer& container);
  /// Reads a quoted member name after optional whitespace (empty when skipped); the colon is left unread.
  JsonResult<std::string> member_name(StringText text);
  /// Consumes the colon between a member's name and its value.
  JsonStatus expect_colon();
  /// Reads the rest of a string whose opening quote was consumed (empty when skipped); a decoded text
  /// must be valid UTF-8.
  JsonResult<std::string> string(StringText text);
  /// Consumes `word`, whose first byte is under the cursor.
  JsonStatus literal(std::string_view word);
  /// Skips one value of any shape, checking its syntax.
  JsonStatus skip_value();

 private:
  JsonStatus escape(std::string& out, StringText text);
  JsonStatus unicode_escape(std::string& out);
  JsonResult<char16_t> hex4();
  JsonStatus skip_scalar(int c);
  JsonStatus skip_number();

  std::string_view body_;
  std::size_t index_ = 0;
};

}  // namespace morvane::hub
