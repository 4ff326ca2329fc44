#include "platform/free_memory.hpp"

namespace morvane::platform {

void release_free_memory() noexcept {
  // The process heap returns whole free regions by itself; nothing to ask for.
}

void return_large_blocks_promptly() noexcept {
  // The process heap gives large blocks back to the system by itself.
}

}  // namespace morvane::platform
