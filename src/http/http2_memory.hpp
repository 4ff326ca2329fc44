#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <vector>

namespace morvane::http {

/// nghttp2's blocks of this size and up (the session's outbound frame buffer among them) get pages
/// of their own, which go back to the system when freed.
inline constexpr std::size_t HTTP2_PAGED_BLOCK_SIZE = 16 * 1024;
/// Zeroed blocks of this size and up (the stream map's table) get pages of their own too, so that an
/// idle session can give back those that hold only zeros.
inline constexpr std::size_t HTTP2_PAGED_ZEROED_SIZE = 4 * 1024;

/// Freed blocks of up to this size are kept for the session's next ones, by size in steps of
/// HTTP2_CACHED_BLOCK_STEP: nghttp2 makes and frees several per request, and most of the heap's work
/// for them is then saved.
inline constexpr std::size_t HTTP2_CACHED_BLOCK_SIZE = 512;
inline constexpr std::size_t HTTP2_CACHED_BLOCK_STEP = 16;
/// Most bytes of freed blocks that a busy session keeps; an idle one keeps none.
inline constexpr std::size_t HTTP2_CACHE_BYTES = 8 * 1024;

/// The allocator of one nghttp2 session: it counts what the library holds for the session, and
/// can give back the pages that an idle session does not need. Used on the session's thread only.
class Http2Memory {
 public:
  Http2Memory() noexcept;
  Http2Memory(const Http2Memory&) = delete;
  Http2Memory& operator=(const Http2Memory&) = delete;
  /// Call after the session is gone: the blocks it left go back.
  ~Http2Memory() { drop_cache(); }

  /// What nghttp2 is given; it refers to this object.
  nghttp2_mem* allocator() noexcept { return &allocator_; }
  /// The session has been made: its large blocks made so far are its outbound frame buffer.
  void session_made() noexcept { making_session_ = false; }
  /// Bytes the library holds now, the freed blocks kept for it among them, pages given back left out.
  std::size_t held() const noexcept { return held_ - discarded_frames_ - discarded_zeros_; }
  /// Gives back the freed blocks kept, the pages of zeroed blocks that hold only zeros, and those of
  /// the frame buffer when `nothing_to_send` (nothing in it is needed then). The pages count again
  /// from the next `in_use`.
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

  /// A freed block kept for reuse; it lies where the block's bytes were.
  struct FreeBlock {
    FreeBlock* next;
  };

  static void* allocate(std::size_t size, void* self);
  static void release(void* pointer, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* pointer, std::size_t size, void* self);
  /// A block of `size` bytes from the heap or the kept ones, counted.
  void* allocate_small(std::size_t size) noexcept;
  /// Keeps the block at `pointer` for reuse, or gives it back to the heap.
  void release_small(void* pointer) noexcept;
  /// Gives every kept block back to the heap.
  void drop_cache() noexcept;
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
  std::array<FreeBlock*, HTTP2_CACHED_BLOCK_SIZE / HTTP2_CACHED_BLOCK_STEP> cached_{};  // by size step
  std::size_t cached_bytes_ = 0;
  std::vector<Paged> paged_;  // a few: the frame buffer, the stream map, rarely a large header block
};

}  // namespace morvane::http
