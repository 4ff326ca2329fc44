#pragma once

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

  IdleWatch() noexcept = default;
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  ~IdleWatch() { put_away(); }

  /// Reads what `socket` has into `room`, waiting as long as the peer sends within the delay. The
  /// timer runs on the socket's executor, which must be the one of every read of this watch.
  asio::awaitable<Read> read_some(asio::ip::tcp::socket& socket, asio::mutable_buffer room);
  /// Lets the timer go; only between reads. A connection that waits without a watched read holds none,
  /// and its next watched read makes one anew.
  void put_away() noexcept;

 private:
  struct State;
  // Made by the first read; shared with the timer's handler, which may run after the watch is gone.
  std::shared_ptr<State> state_;
};

}  // namespace morvane::http
