#include "platform/fatal_error.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>

namespace morvane::platform {

void fatal_error(std::string_view message) noexcept {
  // One call with no allocation, so the line is not interleaved with another thread's output.
  char line_feed = '\n';
  const iovec parts[] = {{const_cast<char*>(message.data()), message.size()}, {&line_feed, 1}};
  // Nothing can be done when standard error is gone.
  [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, parts, 2);
  std::abort();
}

}  // namespace morvane::platform
