#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "http/idle_watch.hpp"
#include "http/limits.hpp"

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

/// Writes all of `bytes` on a non-blocking socket: what it takes at once, then the rest as it
/// drains; false when the peer is gone.
asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, std::string_view bytes);

/// What a read took in.
struct ReadBytes {
  /// In the caller's room, or else in the thread's scratch buffer until the next read; from
  /// `read_next` never empty.
  std::string_view bytes;
  bool in_room = false;
  /// The read took all the room it had: more is likely to be waiting.
  bool filled = false;
};

/// Reads the peer's next bytes at the least cost while it waits. With room (and `watch`), into the
/// room while the peer keeps the connection busy; once the watch finds it idle, or without room,
/// `give_back` runs (the connection lets its buffers go) and the read takes what has arrived, up to
/// `most` bytes, through the thread's scratch buffer, waiting for readiness holding no buffer.
/// Nullopt at the end of the stream or on an error.
asio::awaitable<std::optional<ReadBytes>> read_next(asio::ip::tcp::socket& socket, IdleWatch* watch,
                                                    std::span<char> room, std::function<void()> give_back,
                                                    std::size_t most = READ_BUFFER_SIZE);

/// Reads what has arrived on a non-blocking socket, up to `most` bytes, through the thread's scratch
/// buffer: the bytes (empty when nothing has arrived yet), nullopt at the end of the stream or on an
/// error. Holds no buffer of the connection's.
std::optional<ReadBytes> read_arrived(asio::ip::tcp::socket& socket, std::size_t most = READ_BUFFER_SIZE);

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
