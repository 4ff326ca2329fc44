#include "platform/listener.hpp"

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/cross_thread_post.hpp"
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

namespace {

/// Waits on a thread of its own until `native` has a connection or `limit` has passed; the error.
asio::error_code poll_listener(SOCKET native, std::chrono::milliseconds limit) noexcept {
  WSAPOLLFD poll{};
  poll.fd = native;
  poll.events = POLLRDNORM;
  const int timeout =
      limit.count() == 0 ? -1 : static_cast<int>(std::min<std::int64_t>(limit.count(), INT_MAX));
  const int ready = ::WSAPoll(&poll, 1, timeout);
  if (ready == SOCKET_ERROR) return asio::error_code(::WSAGetLastError(), asio::system_category());
  if (ready == 0) return asio::error::timed_out;
  return {};
}

}  // namespace

asio::awaitable<asio::error_code> wait_for_connection(asio::ip::tcp::acceptor& listener,
                                                      std::chrono::milliseconds limit) {
  // The runtime's own readiness wait on a listener never completes under Wine, so a short-lived
  // thread polls and hands the result back to the caller's executor.
  const SOCKET native = listener.native_handle();
  // The error is a value of the result, not an exception: the accept loop decides what it means.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, asio::error_code)>(
      [native, limit](auto handler) {
        using Handler = decltype(handler);
        // Shared with the thread: when no thread can be made, the caller still gets its answer.
        struct Wait {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> guard;
          void complete(asio::error_code error) {
            auto executor = guard.get_executor();
            guard.reset();
            post_across_threads(executor, [handler = std::move(handler), error]() mutable {
              std::move(handler)(nullptr, error);
            });
          }
        };
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        auto wait = std::make_shared<Wait>(std::move(handler), std::move(guard));
        try {
          std::thread([native, limit, wait] { wait->complete(poll_listener(native, limit)); }).detach();
        } catch (const std::system_error& failure) {
          wait->complete(failure.code());  // the loop retries it as a failure of the listener
        }
      },
      asio::use_awaitable);
}

std::expected<asio::ip::tcp::socket, AcceptFailure> accept_connection(asio::ip::tcp::acceptor& listener,
                                                                      const asio::any_io_executor& executor) {
  // A synchronous accept creates the socket only now (an overlapped accept would create it ahead,
  // inheritable, for as long as it waits); a launch cannot run between its creation and the flag.
  const std::shared_lock guard(inheritance_guard());
  sockaddr_storage peer{};
  int size = sizeof peer;
  UniqueSocket accepted(::accept(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size));
  if (!accepted)
    return std::unexpected(AcceptFailure{asio::error_code(::WSAGetLastError(), asio::system_category())});
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.get()), HANDLE_FLAG_INHERIT, 0);
  const asio::ip::tcp protocol = peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::ip::tcp::socket socket(executor);
  asio::error_code error;
  socket.assign(protocol, accepted.get(), error);
  if (error) return std::unexpected(AcceptFailure{error, true});
  accepted.release();  // the socket owns it now
  return socket;
}

}  // namespace morvane::platform
