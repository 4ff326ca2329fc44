#include "platform/free_memory.hpp"

namespace morvane::platform {

void release_free_memory() noexcept {
  // The process heap returns whole free regions by itself; nothing to ask for.
}

}  // namespace morvane::platform
