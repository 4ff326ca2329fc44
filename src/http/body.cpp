#include "http/body.hpp"

#include <algorithm>
#include <cstring>

namespace morvane::http {

std::string SharedText::text() const {
  std::string joined;
  joined.reserve(size());
  for (std::size_t i = 0; i < piece_count(); ++i) joined += piece(i);
  return joined;
}

OutgoingBody::OutgoingBody(Body body) noexcept : body_(std::move(body)) { skip_empty(); }

std::size_t OutgoingBody::peek(std::span<std::string_view> out) const noexcept {
  std::size_t filled = 0;
  std::size_t offset = offset_;
  for (std::size_t i = piece_; i < body_.piece_count() && filled < out.size(); ++i, offset = 0) {
    const std::string_view rest = body_.piece(i).substr(offset);
    if (!rest.empty()) out[filled++] = rest;
  }
  return filled;
}

void OutgoingBody::advance(std::size_t size) noexcept {
  while (size > 0 && !done()) {
    const std::size_t left = body_.piece(piece_).size() - offset_;
    if (size < left) {
      offset_ += size;
      return;
    }
    size -= left;
    ++piece_;
    offset_ = 0;
    skip_empty();
  }
}

std::size_t OutgoingBody::read(char* out, std::size_t size) noexcept {
  std::size_t copied = 0;
  while (copied < size && !done()) {
    const std::string_view rest = body_.piece(piece_).substr(offset_);
    const std::size_t take = std::min(rest.size(), size - copied);
    std::memcpy(out + copied, rest.data(), take);
    copied += take;
    advance(take);
  }
  return copied;
}

void OutgoingBody::skip_empty() noexcept {
  while (!done() && body_.piece(piece_).size() == offset_) {
    ++piece_;
    offset_ = 0;
  }
}

}  // namespace morvane::http
