#include "platform/listener.hpp"

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include "platform/listener_registration.hpp"
#include "platform/windows/inheritance.hpp"
#include "platform/windows/windows.hpp"

namespace morvane::platform {

namespace {

/// The one owner of a socket until asio takes it over.
class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET socket) noexcept : socket_(socket) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (socket_ != INVALID_SOCKET) {
      ::closesocket(socket_);
    }
  }

  SOCKET get() const noexcept { return socket_; }
  explicit operator bool() const noexcept { return socket_ != INVALID_SOCKET; }
  SOCKET release() noexcept { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_;
};

}  // namespace

std::expected<asio::ip::tcp::acceptor, int> create_listener(const asio::any_io_executor& executor,
                                                            const asio::ip::tcp::endpoint& endpoint,
                                                            int backlog) {
  const asio::ip::tcp protocol = endpoint.protocol();
  UniqueSocket socket(::WSASocketW(protocol.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) {
    return std::unexpected(::WSAGetLastError());
  }
  // Not a reuse option: it keeps any other socket, even one with SO_REUSEADDR, off this port.
  const BOOL exclusive = TRUE;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
    return std::unexpected(::WSAGetLastError());
  }
  if (::bind(socket.get(), endpoint.data(), static_cast<int>(endpoint.size())) != 0) {
    return std::unexpected(::WSAGetLastError());
  }
  if (::listen(socket.get(), backlog) != 0) {
    return std::unexpected(::WSAGetLastError());
  }
  u_long non_blocking = 1;
  if (::ioctlsocket(socket.get(), FIONBIO, &non_blocking) != 0) {
    return std::unexpected(::WSAGetLastError());
  }
  return register_listener(executor, protocol, socket);
}

asio::awaitable<asio::error_code> wait_for_connection(asio::ip::tcp::acceptor& listener,
                                                      std::chrono::milliseconds limit) {
  // The runtime's own readiness wait on a listener never completes under Wine, so a short-lived
  // thread polls and hands the result back to the caller's executor.
  const SOCKET native = listener.native_handle();
  // The error is a value of the result, not an exception: the accept loop decides what it means.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, asio::error_code)>(
      [native, limit](auto handler) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([native, limit, handler = std::move(handler), guard = std::move(guard)]() mutable {
          WSAPOLLFD poll{};
          poll.fd = native;
          poll.events = POLLRDNORM;
          asio::error_code error;
          const int timeout =
              limit.count() == 0 ? -1 : static_cast<int>(std::min<std::int64_t>(limit.count(), INT_MAX));
          const int ready = ::WSAPoll(&poll, 1, timeout);
          if (ready == SOCKET_ERROR) {
            error.assign(::WSAGetLastError(), asio::system_category());
          } else if (ready == 0) {
            error = asio::error::timed_out;
          }
          auto executor = guard.get_executor();
          guard.reset();
          asio::dispatch(executor, [handler = std::move(handler), error]() mutable {
            std::move(handler)(nullptr, error);
          });
        }).detach();
      },
      asio::use_awaitable);
}

asio::ip::tcp::socket accept_connection(asio::ip::tcp::acceptor& listener,
                                        const asio::any_io_executor& executor, asio::error_code& error) {
  // A synchronous accept creates the socket only now (an overlapped accept would create it ahead,
  // inheritable, for as long as it waits); a launch cannot run between its creation and the flag.
  const std::shared_lock guard(inheritance_guard());
  asio::ip::tcp::socket socket = listener.accept(executor, error);
  if (!error) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())),
                           HANDLE_FLAG_INHERIT, 0);
  }
  return socket;
}

}  // namespace morvane::platform
