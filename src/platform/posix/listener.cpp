#include "platform/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/listener_registration.hpp"
#include "platform/posix/unique_fd.hpp"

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

asio::awaitable<asio::error_code> wait_for_connection(asio::ip::tcp::acceptor& listener) {
  asio::error_code error;
  co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

asio::ip::tcp::socket accept_connection(asio::ip::tcp::acceptor& listener,
                                        const asio::any_io_executor& executor, asio::error_code& error) {
  asio::ip::tcp::socket socket = listener.accept(executor, error);
  if (!error) {
    // Swallowed on failure: the launch code closes every descriptor in the child anyway.
    const int fd = socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return socket;
}

}  // namespace morvane::platform
