#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace morvane::http {

/// Immutable text in pieces, shared by every response that sends it: writers send the pieces in
/// place, one after the other, so a pending response holds a reference and not a copy.
class SharedText {
 public:
  virtual ~SharedText() = default;
  /// How many pieces the text has.
  virtual std::size_t piece_count() const noexcept = 0;
  /// The piece at `index` (below piece_count()), valid as long as this object lives.
  virtual std::string_view piece(std::size_t index) const noexcept = 0;
  /// The sum of the pieces' sizes.
  virtual std::size_t size() const noexcept = 0;
  /// The pieces joined into one text.
  std::string text() const;
};

/// A response body: a text the response owns, a constant text, or shared text sent from its pieces.
class Body {
 public:
  Body() noexcept = default;
  Body(std::string text) noexcept : owned_(std::move(text)) {}
  Body(const char* text) : owned_(text) {}
  explicit Body(std::shared_ptr<const SharedText> shared) noexcept : shared_(std::move(shared)) {}
  /// A body of text that outlives every response that sends it: nothing is copied or counted.
  static Body constant(std::string_view text) noexcept {
    Body body;
    body.constant_ = text;
    return body;
  }

  /// Length in bytes, known before anything is sent.
  std::size_t size() const noexcept { return shared_ ? shared_->size() : inline_text().size(); }
  bool empty() const noexcept { return size() == 0; }
  /// Whether the bytes are shared pieces, to be sent in place rather than copied with the head.
  bool is_shared() const noexcept { return shared_ != nullptr; }
  /// The owned text; empty for a shared or constant body.
  const std::string& owned() const noexcept { return owned_; }
  /// The text of an owned or constant body, which writers may copy with the head; empty for a shared one.
  std::string_view inline_text() const noexcept {
    if (shared_) return {};
    // A constant body owns nothing, and an empty constant reads as an empty owned text.
    return constant_.empty() ? std::string_view(owned_) : constant_;
  }
  /// How many pieces the body has (an owned or constant text is one, unless it is empty).
  std::size_t piece_count() const noexcept {
    return shared_ ? shared_->piece_count() : (inline_text().empty() ? 0 : 1);
  }
  /// The piece at `index`.
  std::string_view piece(std::size_t index) const noexcept {
    return shared_ ? shared_->piece(index) : inline_text();
  }
  /// The whole body as one text.
  std::string text() const { return shared_ ? shared_->text() : std::string(inline_text()); }

 private:
  std::string owned_;
  std::string_view constant_;
  std::shared_ptr<const SharedText> shared_;
};

/// A body being sent: the body and how far it has been sent.
class OutgoingBody {
 public:
  OutgoingBody() noexcept = default;
  explicit OutgoingBody(Body body) noexcept;

  /// Length of the whole body, sent or not.
  std::size_t size() const noexcept { return body_.size(); }
  /// True once every byte was sent (at once for an empty body).
  bool done() const noexcept { return piece_ == body_.piece_count(); }
  /// Views of the unsent bytes in order, as many as fit in `out` (none empty); how many were set.
  std::size_t peek(std::span<std::string_view> out) const noexcept;
  /// Marks `size` more bytes as sent.
  void advance(std::size_t size) noexcept;
  /// Copies up to `size` unsent bytes into `out` and marks them sent; how many were copied.
  std::size_t read(char* out, std::size_t size) noexcept;

 private:
  /// Moves past empty pieces, so that the position is on an unsent byte or at the end.
  void skip_empty() noexcept;

  Body body_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;  // bytes of the current piece already sent
};

}  // namespace morvane::http
