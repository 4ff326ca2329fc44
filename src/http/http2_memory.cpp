#include "http/http2_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/free_memory.hpp"

namespace morvane::http {

namespace {

/// The header before each block from the heap: the size that nghttp2 asked for.
struct alignas(std::max_align_t) SmallHeader {
  std::size_t size;
};

Http2Memory& memory_of(void* self) { return *static_cast<Http2Memory*>(self); }

SmallHeader* header_of(void* data) noexcept { return static_cast<SmallHeader*>(data) - 1; }

/// Whether `pointer` may be the start of a paged block: those start on a page, and the heap's
/// blocks mostly do not, so most releases need no search.
bool on_page_start(const void* pointer) noexcept {
  return (reinterpret_cast<std::uintptr_t>(pointer) & (platform::page_size() - 1)) == 0;
}

/// The step of kept blocks that a block of `size` bytes belongs to (for sizes up to HTTP2_CACHED_BLOCK_SIZE).
std::size_t step_of(std::size_t size) noexcept {
  return size == 0 ? 0 : (size - 1) / HTTP2_CACHED_BLOCK_STEP;
}

/// Bytes of a heap block for `size` bytes, its header left out: blocks that may be kept are made
/// as large as the others of their step, so that any of them serves.
std::size_t room_for(std::size_t size) noexcept {
  return size <= HTTP2_CACHED_BLOCK_SIZE ? (step_of(size) + 1) * HTTP2_CACHED_BLOCK_STEP : size;
}

bool all_zero(const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return std::all_of(bytes, bytes + size, [](unsigned char byte) { return byte == 0; });
}

}  // namespace

Http2Memory::Http2Memory() noexcept
    : allocator_{this, &Http2Memory::allocate, &Http2Memory::release, &Http2Memory::allocate_zeroed,
                 &Http2Memory::reallocate} {}

Http2Memory::Paged* Http2Memory::find_paged(void* pointer) noexcept {
  if (!on_page_start(pointer)) return nullptr;
  for (Paged& paged : paged_)
    if (paged.data == pointer) return &paged;
  return nullptr;
}

std::size_t Http2Memory::size_of(void* pointer) noexcept {
  if (const Paged* paged = find_paged(pointer)) return paged->size;
  return header_of(pointer)->size;
}

void* Http2Memory::allocate_small(std::size_t size) noexcept {
  if (size <= HTTP2_CACHED_BLOCK_SIZE) {
    if (FreeBlock* kept = cached_[step_of(size)]) {
      cached_[step_of(size)] = kept->next;
      cached_bytes_ -= sizeof(SmallHeader) + room_for(size);
      header_of(kept)->size = size;
      return kept;
    }
  } else if (size > std::numeric_limits<std::size_t>::max() - sizeof(SmallHeader)) {
    return nullptr;
  }
  auto* header = static_cast<SmallHeader*>(std::malloc(sizeof(SmallHeader) + room_for(size)));
  if (header == nullptr) return nullptr;
  header->size = size;
  held_ += sizeof(SmallHeader) + room_for(size);
  return header + 1;
}

void Http2Memory::release_small(void* pointer) noexcept {
  SmallHeader* header = header_of(pointer);
  const std::size_t bytes = sizeof(SmallHeader) + room_for(header->size);
  // Kept blocks still count as held: they are the session's until it goes idle.
  if (header->size <= HTTP2_CACHED_BLOCK_SIZE && cached_bytes_ + bytes <= HTTP2_CACHE_BYTES) {
    auto* kept = static_cast<FreeBlock*>(pointer);
    kept->next = cached_[step_of(header->size)];
    cached_[step_of(header->size)] = kept;
    cached_bytes_ += bytes;
    return;
  }
  held_ -= bytes;
  std::free(header);
}

void Http2Memory::drop_cache() noexcept {
  for (FreeBlock*& first : cached_) {
    while (first != nullptr) {
      FreeBlock* next = first->next;
      std::free(header_of(first));
      first = next;
    }
  }
  held_ -= cached_bytes_;
  cached_bytes_ = 0;
}

void* Http2Memory::allocate_paged(std::size_t size, Paged::Kind kind) noexcept {
  void* data = platform::allocate_pages(size);
  if (data == nullptr) return nullptr;
  try {
    paged_.push_back({data, size, kind});
  } catch (...) {
    platform::free_pages(data, size);
    return nullptr;
  }
  held_ += size;
  return data;
}

void* Http2Memory::allocate(std::size_t size, void* self) {
  Http2Memory& memory = memory_of(self);
  if (size < HTTP2_PAGED_BLOCK_SIZE) return memory.allocate_small(size);
  // The session's own large block is its outbound frame buffer, which lives as long as it does.
  return memory.allocate_paged(size, memory.making_session_ ? Paged::Kind::frame_buffer : Paged::Kind::plain);
}

void Http2Memory::release(void* pointer, void* self) {
  if (pointer == nullptr) return;
  Http2Memory& memory = memory_of(self);
  memory.in_use();  // what was given back is not known apart from the rest: count it all again
  if (Paged* paged = memory.find_paged(pointer)) {
    memory.held_ -= paged->size;
    platform::free_pages(paged->data, paged->size);
    *paged = memory.paged_.back();
    memory.paged_.pop_back();
    return;
  }
  memory.release_small(pointer);
}

void* Http2Memory::allocate_zeroed(std::size_t count, std::size_t size, void* self) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  Http2Memory& memory = memory_of(self);
  const std::size_t total = count * size;
  // Fresh pages are zeroed already.
  if (total >= HTTP2_PAGED_ZEROED_SIZE) return memory.allocate_paged(total, Paged::Kind::zeroed);
  void* data = memory.allocate_small(total);
  if (data != nullptr) std::memset(data, 0, total);
  return data;
}

void* Http2Memory::reallocate(void* pointer, std::size_t size, void* self) {
  if (pointer == nullptr) return allocate(size, self);
  Http2Memory& memory = memory_of(self);
  if (size < HTTP2_PAGED_BLOCK_SIZE && memory.find_paged(pointer) == nullptr) {
    const std::size_t before = room_for(header_of(pointer)->size);
    if (room_for(size) == before) {
      header_of(pointer)->size = size;
      return pointer;
    }
    auto* header =
        static_cast<SmallHeader*>(std::realloc(header_of(pointer), sizeof(SmallHeader) + room_for(size)));
    if (header == nullptr) return nullptr;
    header->size = size;
    memory.held_ = memory.held_ - before + room_for(size);
    return header + 1;
  }
  const std::size_t before = memory.size_of(pointer);
  void* moved = allocate(size, self);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, pointer, std::min(before, size));
  release(pointer, self);
  return moved;
}

void Http2Memory::discard_idle_pages(bool nothing_to_send) noexcept {
  drop_cache();
  const std::size_t page = platform::page_size();
  discarded_frames_ = discarded_zeros_ = 0;
  for (const Paged& paged : paged_) {
    const std::size_t pages = paged.size / page * page;
    if (paged.kind == Paged::Kind::frame_buffer && nothing_to_send) {
      platform::discard_pages(paged.data, paged.size);
      discarded_frames_ += pages;
    } else if (paged.kind == Paged::Kind::zeroed && all_zero(paged.data, paged.size) &&
               platform::discard_zero_pages(paged.data, paged.size)) {
      discarded_zeros_ += pages;
    }
  }
}

}  // namespace morvane::http
