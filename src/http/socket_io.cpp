#include "http/socket_io.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/readiness.hpp"

namespace morvane::http {

namespace {

/// Room of each read that drops what a closing connection still receives; the bytes are not kept.
constexpr std::size_t LINGER_READ_SIZE = 4096;

}  // namespace

using asio::ip::tcp;

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  // Most replies fit the socket's buffer: no wait, and no operation to set up.
  asio::error_code error;
  const std::size_t taken = socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  if (error && error != asio::error::would_block && error != asio::error::try_again) co_return false;
  bytes.remove_prefix(error ? 0 : taken);
  if (bytes.empty()) co_return true;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

asio::awaitable<std::optional<ReadBytes>> read_next(tcp::socket& socket, IdleWatch* watch,
                                                    std::span<char> room, std::function<void()> give_back,
                                                    std::size_t most) {
  if (watch != nullptr && !room.empty()) {
    const IdleWatch::Read read = co_await watch->read_some(socket, asio::buffer(room.data(), room.size()));
    if (!read.idle) {
      if (read.error || read.size == 0) co_return std::nullopt;
      co_return ReadBytes{std::string_view(room.data(), read.size), true, read.size == room.size()};
    }
  }
  for (;;) {
    if (give_back) give_back();
    const std::optional<ReadBytes> read = read_arrived(socket, most);
    if (!read || !read->bytes.empty()) co_return read;
    const asio::error_code error = co_await wait_readable(socket);
    if (error) co_return std::nullopt;
  }
}

std::optional<ReadBytes> read_arrived(tcp::socket& socket, std::size_t most) {
  // A few bytes at a time cost those bytes, not a whole read buffer: the scratch buffer is the thread's.
  thread_local std::array<char, READ_BUFFER_SIZE> scratch;
  const asio::mutable_buffer into(scratch.data(), std::min(most, scratch.size()));
  const std::optional<std::size_t> size = read_now(socket, into);
  if (!size) return std::nullopt;
  return ReadBytes{std::string_view(scratch.data(), *size), false, *size == into.size()};
}

asio::awaitable<void> linger_close(tcp::socket& socket, LingerBounds bounds) {
  using asio::experimental::deferred;
  asio::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  if (error) co_return;  // the peer is gone already
  // The reply has been delivered to the kernel: a clock can no longer cut a well-behaved client off.
  const auto deadline = std::chrono::steady_clock::now() + bounds.total;
  asio::steady_timer timer(socket.get_executor());
  char sink[LINGER_READ_SIZE];
  for (std::size_t dropped = 0; dropped < bounds.bytes;) {
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + bounds.idle));
    // Whichever ends first cancels the other; both have ended when this resumes.
    auto [order, read_error, size, wait_error] =
        co_await asio::experimental::make_parallel_group(socket.async_read_some(asio::buffer(sink), deferred),
                                                         timer.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0 || read_error) co_return;  // out of time, or the peer closed or reset
    dropped += size;
  }
}

asio::awaitable<asio::error_code> wait_readable(tcp::socket& socket) {
  asio::error_code error;
  co_await platform::async_wait_readable(socket, asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

std::optional<std::size_t> read_now(tcp::socket& socket, asio::mutable_buffer room) {
  asio::error_code error;
  const std::size_t size = socket.read_some(room, error);
  if (error == asio::error::would_block || error == asio::error::try_again) return 0;
  if (error || size == 0) return std::nullopt;
  return size;
}

}  // namespace morvane::http
