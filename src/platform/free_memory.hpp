#pragma once

#include <cstddef>

namespace morvane::platform {

/// Size of the pages that discard_pages gives back.
std::size_t page_size() noexcept;

/// `size` bytes in pages of their own, zeroed; nullptr when the system has none.
void* allocate_pages(std::size_t size) noexcept;

/// Frees what allocate_pages gave, with the same size.
void free_pages(void* pages, std::size_t size) noexcept;

/// Gives back to the system the pages that lie wholly within `size` bytes from `begin`, which must
/// come from allocate_pages: their contents are lost, and they cost memory again once written.
void discard_pages(void* begin, std::size_t size) noexcept;

/// Gives back the whole pages within `size` bytes from `begin` (from allocate_pages) that hold only
/// zeros, so that they still read as zeros and cost memory again only once written. False where the
/// system cannot promise the zeros: then nothing is given back.
bool discard_zero_pages(void* begin, std::size_t size) noexcept;

/// Gives memory that the allocator keeps but no longer uses back to the system.
void release_free_memory() noexcept;

/// Makes the allocator give large freed blocks back to the system at once; called at start.
void return_large_blocks_promptly() noexcept;

}  // namespace morvane::platform
