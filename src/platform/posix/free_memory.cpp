#include "platform/free_memory.hpp"

#include <malloc.h>

namespace morvane::platform {

namespace {

/// Blocks from this size up are mapped on their own, so that freeing one unmaps it (glibc's default).
constexpr int LARGE_BLOCK_SIZE = 128 * 1024;

}  // namespace

void release_free_memory() noexcept { ::malloc_trim(0); }

void return_large_blocks_promptly() noexcept {
  // Set explicitly, the threshold stays put: by default glibc raises it to the size of each large
  // block freed (up to 32 MiB) and its trim threshold to twice that, so that after one large reply
  // every thread's arena keeps that much free memory resident.
  ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_SIZE);
}

}  // namespace morvane::platform
