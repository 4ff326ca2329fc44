#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace morvane::http {

/// Bytes a closing connection still reads and drops: far more than a client that is still sending
/// one refused request writes before it reads the reply.
inline constexpr std::size_t LINGER_BYTE_LIMIT = 64 * 1024 * 1024;
/// Longest a closing connection waits for the peer's next bytes.
inline constexpr std::chrono::milliseconds LINGER_IDLE_LIMIT = std::chrono::seconds(2);
/// Longest a closing connection drains in all.
inline constexpr std::chrono::milliseconds LINGER_TIME_LIMIT = std::chrono::seconds(5);

/// How much and how long `linger_close` reads before it gives up on the peer.
struct LingerBounds {
  std::size_t bytes = LINGER_BYTE_LIMIT;
  std::chrono::milliseconds idle = LINGER_IDLE_LIMIT;
  std::chrono::milliseconds total = LINGER_TIME_LIMIT;
};

/// Writes all of `bytes`; false when the peer is gone.
asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, std::string_view bytes);

/// Ends the sending side once the last reply is written, then reads and drops what the peer still
/// sends until it closes or a bound is reached, so that closing with unread bytes (which resets the
/// connection) does not throw away the reply before the peer has read it. The socket stays open.
asio::awaitable<void> linger_close(asio::ip::tcp::socket& socket, LingerBounds bounds = {});

/// Waits until the socket has something to read (bytes, the end of the stream or an error) without
/// holding a buffer meanwhile.
asio::awaitable<asio::error_code> wait_readable(asio::ip::tcp::socket& socket);

/// Reads what a non-blocking socket has now into `room`: the count, 0 when nothing has arrived
/// yet, nullopt at the end of the stream or on an error.
std::optional<std::size_t> read_now(asio::ip::tcp::socket& socket, asio::mutable_buffer room);

}  // namespace morvane::http
