#include "http/http2_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/free_memory.hpp"

namespace morvane::http {

namespace {

/// The header before each small block: the size that nghttp2 asked for.
struct alignas(std::max_align_t) SmallHeader {
  std::size_t size;
};

Http2Memory& memory_of(void* self) { return *static_cast<Http2Memory*>(self); }

SmallHeader* header_of(void* data) noexcept { return static_cast<SmallHeader*>(data) - 1; }

}  // namespace

Http2Memory::Http2Memory() noexcept
    : allocator_{this, &Http2Memory::allocate, &Http2Memory::release, &Http2Memory::allocate_zeroed,
                 &Http2Memory::reallocate} {}

Http2Memory::Paged* Http2Memory::find_paged(void* pointer) noexcept {
  for (Paged& paged : paged_)
    if (paged.data == pointer) return &paged;
  return nullptr;
}

std::size_t Http2Memory::size_of(void* pointer) noexcept {
  if (const Paged* paged = find_paged(pointer)) return paged->size;
  return header_of(pointer)->size;
}

void* Http2Memory::allocate(std::size_t size, void* self) {
  Http2Memory& memory = memory_of(self);
  if (size >= HTTP2_PAGED_BLOCK_SIZE) {
    void* data = platform::allocate_pages(size);
    if (data == nullptr) return nullptr;
    try {
      memory.paged_.push_back({data, size});
    } catch (...) {
      platform::free_pages(data, size);
      return nullptr;
    }
    memory.held_ += size;
    return data;
  }
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(SmallHeader)) return nullptr;
  auto* header = static_cast<SmallHeader*>(std::malloc(sizeof(SmallHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  memory.held_ += sizeof(SmallHeader) + size;
  return header + 1;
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
  SmallHeader* header = header_of(pointer);
  memory.held_ -= sizeof(SmallHeader) + header->size;
  std::free(header);
}

void* Http2Memory::allocate_zeroed(std::size_t count, std::size_t size, void* self) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* data = allocate(count * size, self);
  // Fresh pages are zeroed already.
  if (data != nullptr && count * size < HTTP2_PAGED_BLOCK_SIZE) std::memset(data, 0, count * size);
  return data;
}

void* Http2Memory::reallocate(void* pointer, std::size_t size, void* self) {
  if (pointer == nullptr) return allocate(size, self);
  Http2Memory& memory = memory_of(self);
  const std::size_t before = memory.size_of(pointer);
  if (size < HTTP2_PAGED_BLOCK_SIZE && memory.find_paged(pointer) == nullptr) {
    auto* header = static_cast<SmallHeader*>(std::realloc(header_of(pointer), sizeof(SmallHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    memory.held_ = memory.held_ - before + size;
    return header + 1;
  }
  void* moved = allocate(size, self);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, pointer, std::min(before, size));
  release(pointer, self);
  return moved;
}

void Http2Memory::discard_idle_pages() noexcept {
  std::size_t discarded = 0;
  const std::size_t page = platform::page_size();
  for (const Paged& paged : paged_) {
    platform::discard_pages(paged.data, paged.size);
    discarded += paged.size / page * page;
  }
  discarded_ = discarded;
}

}  // namespace morvane::http
