#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

namespace morvane::http {

/// Ends a connection's read that holds a buffer once the peer has left it waiting for a while, so
/// that the connection can give its buffers back and wait for readiness without them. A busy
/// connection pays a counter per read: the timer runs only while such reads go on and is armed
/// once per IDLE_BUFFER_DELAY at most.
class IdleWatch {
 public:
  /// How a watched read ended.
  struct Read {
    std::size_t size = 0;
    asio::error_code error;
    /// The read waited at least IDLE_BUFFER_DELAY and was ended: nothing was read.
    bool idle = false;
  };

  /// The timer runs on `executor`, which must be the one of the connection's reads.
  explicit IdleWatch(const asio::any_io_executor& executor);
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  ~IdleWatch();

  /// Reads what `socket` has into `room`, waiting as long as the peer sends within the delay.
  asio::awaitable<Read> read_some(asio::ip::tcp::socket& socket, asio::mutable_buffer room);

 private:
  struct State;
  // Shared with the timer's handler, which may run after the watch is gone.
  std::shared_ptr<State> state_;
};

}  // namespace morvane::http
