#include "platform/thread_name.hpp"

namespace morvane::platform {

// The cross toolchain's headers declare no thread descriptions, and nothing depends on the name.
void name_current_thread(const char*) noexcept {}

}  // namespace morvane::platform
