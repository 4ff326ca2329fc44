#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace morvane::http {

/// nghttp2's blocks of this size and up (the session's outbound frame buffer among them) get pages
/// of their own, which an idle session gives back.
inline constexpr std::size_t HTTP2_PAGED_BLOCK_SIZE = 16 * 1024;

/// The allocator of one nghttp2 session: it counts what the library holds for the session, and
/// can give back the pages of its large blocks while nothing is to be sent. Used on the session's
/// thread only.
class Http2Memory {
 public:
  Http2Memory() noexcept;
  Http2Memory(const Http2Memory&) = delete;
  Http2Memory& operator=(const Http2Memory&) = delete;

  /// What nghttp2 is given; it refers to this object.
  nghttp2_mem* allocator() noexcept { return &allocator_; }
  /// Bytes the library holds now, pages given back left out.
  std::size_t held() const noexcept { return held_ - discarded_; }
  /// Gives back the pages of the large blocks: nothing in them is needed while the session has
  /// nothing to send. They count again from the next `in_use`.
  void discard_idle_pages() noexcept;
  /// The session is about to write into its blocks again.
  void in_use() noexcept { discarded_ = 0; }

 private:
  /// A large block: pages of its own, whose size is kept here so that all of them can go back.
  struct Paged {
    void* data;
    std::size_t size;
  };

  static void* allocate(std::size_t size, void* self);
  static void release(void* pointer, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* pointer, std::size_t size, void* self);
  /// The large block at `pointer`, or nullptr for a small one.
  Paged* find_paged(void* pointer) noexcept;
  /// The size that nghttp2 asked for of the block at `pointer`.
  std::size_t size_of(void* pointer) noexcept;

  nghttp2_mem allocator_;
  std::size_t held_ = 0;
  std::size_t discarded_ = 0;
  std::vector<Paged> paged_;  // one or two: the frame buffer, rarely a large header block
};

}  // namespace morvane::http
