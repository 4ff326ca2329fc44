#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace morvane::http {

/// nghttp2's blocks of this size and up (the session's outbound frame buffer among them) get pages
/// of their own, which go back to the system when freed.
inline constexpr std::size_t HTTP2_PAGED_BLOCK_SIZE = 16 * 1024;
/// Zeroed blocks of this size and up (the stream map's table) get pages of their own too, so that an
/// idle session can give back those that hold only zeros.
inline constexpr std::size_t HTTP2_PAGED_ZEROED_SIZE = 4 * 1024;

/// The allocator of one nghttp2 session: it counts what the library holds for the session, and
/// can give back the pages that an idle session does not need. Used on the session's thread only.
class Http2Memory {
 public:
  Http2Memory() noexcept;
  Http2Memory(const Http2Memory&) = delete;
  Http2Memory& operator=(const Http2Memory&) = delete;

  /// What nghttp2 is given; it refers to this object.
  nghttp2_mem* allocator() noexcept { return &allocator_; }
  /// The session has been made: its large blocks made so far are its outbound frame buffer.
  void session_made() noexcept { making_session_ = false; }
  /// Bytes the library holds now, pages given back left out.
  std::size_t held() const noexcept { return held_ - discarded_frames_ - discarded_zeros_; }
  /// Gives back the pages of zeroed blocks that hold only zeros, and those of the frame buffer when
  /// `nothing_to_send` (nothing in it is needed then). They count again from the next `in_use`.
  void discard_idle_pages(bool nothing_to_send) noexcept;
  /// The session is about to take in bytes: its state may change, but nothing is framed.
  void receiving() noexcept { discarded_zeros_ = 0; }
  /// The session is about to frame what it sends, or to let a block go: every page counts again.
  void in_use() noexcept { discarded_frames_ = discarded_zeros_ = 0; }

 private:
  /// A block in pages of its own, whose size is kept here so that all of them can go back.
  struct Paged {
    enum class Kind { frame_buffer, zeroed, plain };
    void* data;
    std::size_t size;
    Kind kind;
  };

  static void* allocate(std::size_t size, void* self);
  static void release(void* pointer, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* pointer, std::size_t size, void* self);
  /// A block of `size` bytes from the heap, counted.
  void* allocate_small(std::size_t size) noexcept;
  /// A block of `size` bytes in pages of its own, zeroed, counted.
  void* allocate_paged(std::size_t size, Paged::Kind kind) noexcept;
  /// The paged block at `pointer`, or nullptr for one from the heap.
  Paged* find_paged(void* pointer) noexcept;
  /// The size that nghttp2 asked for of the block at `pointer`.
  std::size_t size_of(void* pointer) noexcept;

  nghttp2_mem allocator_;
  std::size_t held_ = 0;
  std::size_t discarded_frames_ = 0;
  std::size_t discarded_zeros_ = 0;
  bool making_session_ = true;
  std::vector<Paged> paged_;  // a few: the frame buffer, the stream map, rarely a large header block
};

}  // namespace morvane::http
