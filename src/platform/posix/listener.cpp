#include "platform/listener.hpp"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <tuple>
#include <variant>

#include "platform/listener_registration.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/readiness.hpp"

namespace morvane::platform {

std::expected<asio::ip::tcp::acceptor, int> create_listener(const asio::any_io_executor& executor,
                                                            const asio::ip::tcp::endpoint& endpoint,
                                                            int backlog) {
  const asio::ip::tcp protocol = endpoint.protocol();
  UniqueFd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return std::unexpected(errno);
  }
  // Lets a restarted service bind while old connections sit in TIME_WAIT; Linux still refuses
  // a second listener on the same port.
  const int enable = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0) {
    return std::unexpected(errno);
  }
  if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return std::unexpected(errno);
  }
  if (::listen(fd.get(), backlog) != 0) {
    return std::unexpected(errno);
  }
  return register_listener(executor, protocol, fd);
}

asio::awaitable<asio::error_code> wait_for_connection(asio::ip::tcp::acceptor& listener,
                                                      std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  if (limit.count() == 0) {
    auto [error] = co_await async_wait_readable(listener, token);
    co_return error;
  }
  asio::steady_timer timer(listener.get_executor(), limit);
  // The loser of the two is cancelled before this returns.
  auto winner = co_await (async_wait_readable(listener, token) || timer.async_wait(token));
  if (winner.index() == 1) co_return asio::error_code(asio::error::timed_out);
  co_return std::get<0>(std::get<0>(winner));
}

std::expected<asio::ip::tcp::socket, AcceptFailure> accept_connection(asio::ip::tcp::acceptor& listener,
                                                                      const asio::any_io_executor& executor) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  int accepted = -1;
  do {
    // Close-on-exec from the start: a launch on another thread cannot inherit it.
    accepted = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  UniqueFd fd(accepted);
  if (!fd) return std::unexpected(AcceptFailure{asio::error_code(errno, asio::system_category())});
  const asio::ip::tcp protocol = peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::ip::tcp::socket socket(executor);
  asio::error_code error;
  socket.assign(protocol, fd.get(), error);
  if (error) return std::unexpected(AcceptFailure{error, true});
  fd.release();  // the socket owns it now
  return socket;
}

}  // namespace morvane::platform
