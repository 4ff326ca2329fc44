#include "platform/readiness.hpp"

#include <poll.h>

#include <cerrno>

namespace morvane::platform {

bool readable_now(asio::ip::tcp::socket::native_handle_type handle) noexcept {
  pollfd entry{handle, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // Any event counts: an error or a hang-up is what the waiting reader has to see too.
  return ready > 0;
}

}  // namespace morvane::platform
