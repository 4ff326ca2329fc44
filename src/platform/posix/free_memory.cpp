#include "platform/free_memory.hpp"

#include <malloc.h>

namespace morvane::platform {

void release_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace morvane::platform
