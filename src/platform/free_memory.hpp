#pragma once

namespace morvane::platform {

/// Gives memory that the allocator keeps but no longer uses back to the system.
void release_free_memory() noexcept;

}  // namespace morvane::platform
