#pragma once

namespace morvane::platform {

/// Gives memory that the allocator keeps but no longer uses back to the system.
void release_free_memory() noexcept;

/// Makes the allocator give large freed blocks back to the system at once; called at start.
void return_large_blocks_promptly() noexcept;

}  // namespace morvane::platform
