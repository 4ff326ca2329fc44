#pragma once

#include <cstddef>

#include "http/limits.hpp"

namespace morvane::http {

/// Bytes that every stream may hold without waiting: a small request and its reply. They count
/// against the ceiling like any others; past it the pressure rule makes room, the holder goes on.
inline constexpr std::size_t GUARANTEED_SHARE_BYTES = 16 * 1024;
/// What a connection may hold without waiting: the share beside its first read buffer.
inline constexpr std::size_t CONNECTION_SHARE_BYTES = GUARANTEED_SHARE_BYTES + READ_BUFFER_SIZE;

/// The arithmetic of the memory budget: every byte that holders hold, their shares and fixed costs
/// included, and the dropped text (shared text that its owner dropped while unsent replies still
/// hold it), against one ceiling. Not thread-safe: the budget keeps it under its lock.
class MemoryLedger {
 public:
  explicit MemoryLedger(std::size_t ceiling) noexcept : ceiling_(ceiling) {}

  std::size_t ceiling() const noexcept { return ceiling_; }
  /// Everything counted: the holders' bytes and the dropped text.
  std::size_t used() const noexcept { return holders_ + dropped_text_; }
  /// What the holders hold.
  std::size_t holders_held() const noexcept { return holders_; }
  std::size_t dropped_text() const noexcept { return dropped_text_; }
  /// Whether the holders' part alone is past the ceiling (dropped text never tells readers to stop).
  bool holders_over_ceiling() const noexcept { return holders_ > ceiling_; }

  /// What a holder holding `held` adds to the count by holding `wanted` in all (0 when it gives back).
  static std::size_t growth(std::size_t held, std::size_t wanted) noexcept {
    return wanted > held ? wanted - held : 0;
  }
  /// Whether a holder holding `held` may hold `wanted` in all without passing the ceiling. Giving
  /// back always fits; keeping the count (`wanted` == `held`) fits while the count is within it.
  bool fits(std::size_t held, std::size_t wanted) const noexcept {
    if (wanted < held) return true;
    return used() + growth(held, wanted) <= ceiling_;
  }
  /// Moves a holder's count from `held` to `wanted` bytes, past the ceiling or not.
  void move(std::size_t held, std::size_t wanted) noexcept { holders_ = holders_ - held + wanted; }

  void add_dropped_text(std::size_t bytes) noexcept { dropped_text_ += bytes; }
  /// Takes back `bytes` of dropped text, never more than is counted.
  void remove_dropped_text(std::size_t bytes) noexcept {
    dropped_text_ -= bytes < dropped_text_ ? bytes : dropped_text_;
  }

 private:
  std::size_t ceiling_;
  std::size_t holders_ = 0;
  std::size_t dropped_text_ = 0;
};

}  // namespace morvane::http
