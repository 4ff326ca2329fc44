#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>

namespace morvane::platform {

/// Creates a listener bound to `endpoint`: not inheritable, non-blocking, registered with `executor`.
/// On failure, the OS error code of the step that failed (the socket is closed).
std::expected<asio::ip::tcp::acceptor, int> create_listener(const asio::any_io_executor& executor,
                                                            const asio::ip::tcp::endpoint& endpoint,
                                                            int backlog);

/// Waits until `listener` has a connection to accept, or `limit` has passed (`timed_out`; a zero
/// limit waits for good); the error of the wait, if any.
asio::awaitable<asio::error_code> wait_for_connection(asio::ip::tcp::acceptor& listener,
                                                      std::chrono::milliseconds limit);

/// Why accept_connection gave no socket.
struct AcceptFailure {
  asio::error_code error;
  /// The accept itself succeeded, the new socket's setup (its registration with the runtime)
  /// failed: only that connection is lost, and its socket is closed.
  bool setup = false;
};

/// Accepts one pending connection on the non-blocking `listener`, bound to `executor`, as a socket
/// that no launched process can inherit; would_block when none is pending. Errors of the accept
/// come back as they are, connection aborted and protocol errors included: never a blocking wait.
std::expected<asio::ip::tcp::socket, AcceptFailure> accept_connection(asio::ip::tcp::acceptor& listener,
                                                                      const asio::any_io_executor& executor);

}  // namespace morvane::platform
