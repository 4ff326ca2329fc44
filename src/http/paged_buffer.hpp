#pragma once

#include <cstddef>
#include <span>

namespace morvane::http {

/// A connection's read buffer in pages of its own. Only the pages that reads write to cost memory;
/// put away while the connection waits idle, they go back to the system but the address range
/// stays, so taking the buffer again costs no system call.
class PagedBuffer {
 public:
  /// A buffer of `size` bytes, mapped on its first `take`.
  explicit PagedBuffer(std::size_t size) noexcept : size_(size) {}
  PagedBuffer(const PagedBuffer&) = delete;
  PagedBuffer& operator=(const PagedBuffer&) = delete;
  ~PagedBuffer() { release(); }

  /// The room for reads while taken; empty while put away.
  std::span<char> room() const noexcept { return taken_ ? std::span<char>(data_, size_) : std::span<char>(); }
  bool taken() const noexcept { return taken_; }
  /// Takes the buffer for the next reads; throws std::bad_alloc when the system has no memory for it.
  void take();
  /// Puts the buffer away: its pages go back to the system, and what they held is lost.
  void put_away() noexcept;
  /// Lets the address range go too, for a wait that may be long.
  void release() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t size_;
  bool taken_ = false;
};

}  // namespace morvane::http
