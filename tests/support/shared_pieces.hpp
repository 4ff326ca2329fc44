/*
 * Test double for http::SharedText that serves a fixed list of strings as its pieces, empty ones
 * included, while shared_body wraps one in an http::Body.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/body.hpp"

namespace morvane::test {

/// Shared text over fixed pieces, empty ones allowed.
class SharedPieces final : public http::SharedText {
 public:
  explicit SharedPieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::size_t piece_count() const noexcept override { return pieces_.size(); }
  // index must be below piece_count(), since pieces_[index] is not checked.
  std::string_view piece(std::size_t index) const noexcept override { return pieces_[index]; }
  // Summed over all pieces on each call, e.g. {"ab", "", "c"} gives 3.
  std::size_t size() const noexcept override {
    std::size_t size = 0;
    for (const auto& piece : pieces_) size += piece.size();
    return size;
  }

 private:
  std::vector<std::string> pieces_;
};

/// A body of shared `pieces`.
inline http::Body shared_body(std::vector<std::string> pieces) {
  return http::Body(std::make_shared<const SharedPieces>(std::move(pieces)));
}

}  // namespace morvane::test
