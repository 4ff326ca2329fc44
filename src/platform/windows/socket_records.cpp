#include "platform/socket_records.hpp"

#include "platform/free_memory.hpp"

namespace morvane::platform {

void release_socket_records(const asio::any_io_executor&) noexcept {
  // The completion port keeps no records of closed sockets.
  release_free_memory();
}

std::size_t kept_socket_records(asio::execution_context&) { return 0; }

}  // namespace morvane::platform
