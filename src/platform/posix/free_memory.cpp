#include "platform/free_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace morvane::platform {

namespace {

/// Blocks from this size up are mapped on their own, so that freeing one unmaps it (glibc's default).
constexpr int LARGE_BLOCK_SIZE = 128 * 1024;

}  // namespace

void release_free_memory() noexcept { ::malloc_trim(0); }

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void* allocate_pages(std::size_t size) noexcept {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void free_pages(void* pages, std::size_t size) noexcept { ::munmap(pages, size); }

void discard_pages(void* begin, std::size_t size) noexcept {
  const std::uintptr_t page = page_size();
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(begin) + size) / page * page;
  // A failure leaves the pages in place: nothing is lost but the memory.
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

bool discard_zero_pages(void* begin, std::size_t size) noexcept {
  // Private anonymous pages that were given back read as zeros again.
  discard_pages(begin, size);
  return true;
}

void return_large_blocks_promptly() noexcept {
  // Set explicitly, the threshold stays put: by default glibc raises it to the size of each large
  // block freed (up to 32 MiB) and its trim threshold to twice that, so that after one large reply
  // every thread's arena keeps that much free memory resident.
  ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_SIZE);
}

}  // namespace morvane::platform
