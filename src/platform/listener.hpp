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

/// Accepts one pending connection on the non-blocking `listener`, bound to `executor`, as a socket
/// that no launched process can inherit; `error` is would_block when none is pending.
asio::ip::tcp::socket accept_connection(asio::ip::tcp::acceptor& listener,
                                        const asio::any_io_executor& executor, asio::error_code& error);

}  // namespace morvane::platform
