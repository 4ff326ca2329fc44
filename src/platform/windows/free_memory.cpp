#include "platform/free_memory.hpp"

#include <cstdint>

#include "platform/windows/windows.hpp"

namespace morvane::platform {

void release_free_memory() noexcept {
  // The process heap returns whole free regions by itself; nothing to ask for.
}

void return_large_blocks_promptly() noexcept {
  // The process heap gives large blocks back to the system by itself.
}

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return size;
}

void* allocate_pages(std::size_t size) noexcept {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_pages(void* pages, std::size_t) noexcept { VirtualFree(pages, 0, MEM_RELEASE); }

void discard_pages(void* begin, std::size_t size) noexcept {
  const std::uintptr_t page = page_size();
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(begin) + size) / page * page;
  if (end <= first) return;
  // Reset pages keep their place but not their contents; unlocking pages that are not locked takes
  // them out of the working set at once (the call then reports failure). A failure only costs memory.
  VirtualAlloc(reinterpret_cast<void*>(first), end - first, MEM_RESET, PAGE_READWRITE);
  VirtualUnlock(reinterpret_cast<void*>(first), end - first);
}

bool discard_zero_pages(void*, std::size_t) noexcept {
  // A reset page may read back as anything, and a decommitted one would have to be committed again
  // before its next use, which can fail: zeros are kept as they are.
  return false;
}

}  // namespace morvane::platform
