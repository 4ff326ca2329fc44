#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/detail/config.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>

// Only Asio's epoll reactor tries a read before it waits; the read is Asio's own elsewhere (IOCP
// starts each read in the kernel and tries nothing first).
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(ASIO_HAS_IOCP)
#include "platform/posix/drained_read.hpp"

namespace morvane::platform {
using posix::DrainedReader;
}  // namespace morvane::platform
#else
namespace morvane::platform {

/// Reads of the sockets of one executor's context, as `async_read_some` does them.
class DrainedReader {
 public:
  explicit DrainedReader(const asio::any_io_executor&) {}

  /// Reads some of what `socket` has into `room`, like `socket.async_read_some`.
  template <class CompletionToken>
  auto async_read_some(asio::ip::tcp::socket& socket, asio::mutable_buffer room, CompletionToken&& token) {
    return socket.async_read_some(room, static_cast<CompletionToken&&>(token));
  }
};

}  // namespace morvane::platform
#endif
