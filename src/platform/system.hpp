#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace morvane::platform {

/// Writes `message` and a line feed to standard error and ends the process at once: nothing is unwound.
[[noreturn]] void fatal_error(std::string_view message) noexcept;

/// The system's text for an OS error code, trailing whitespace removed, then " (os error N)".
std::string os_error_text(int code);

/// Creates a listener bound to `endpoint`: not inheritable, non-blocking, registered with `executor`.
/// On failure, the OS error code of the step that failed (the socket is closed).
std::expected<asio::ip::tcp::acceptor, int> create_listener(const asio::any_io_executor& executor,
                                                            const asio::ip::tcp::endpoint& endpoint,
                                                            int backlog);

/// Waits until `listener` has a connection to accept; the error of the wait, if any.
asio::awaitable<asio::error_code> wait_for_connection(asio::ip::tcp::acceptor& listener);

/// Accepts one pending connection on the non-blocking `listener`, bound to `executor`, as a socket
/// that no launched process can inherit; `error` is would_block when none is pending.
asio::ip::tcp::socket accept_connection(asio::ip::tcp::acceptor& listener, const asio::any_io_executor& executor,
                                        asio::error_code& error);

/// Lowers the calling thread's scheduling priority while it lives, so that CPU-bound work yields
/// to the threads that serve requests. Does nothing where the old priority could not be restored.
class BackgroundPriority {
 public:
  BackgroundPriority() noexcept;
  BackgroundPriority(const BackgroundPriority&) = delete;
  BackgroundPriority& operator=(const BackgroundPriority&) = delete;
  ~BackgroundPriority();

 private:
  int previous_ = 0;
  bool lowered_ = false;
};

/// Gives memory that the allocator keeps but no longer uses back to the system.
void release_free_memory() noexcept;

/// Runs `body` on a new detached thread whose stack reservation is `stack_size` bytes.
/// False when no thread could be created; `body` is then destroyed without running.
bool start_detached_thread(std::size_t stack_size, std::move_only_function<void()> body) noexcept;

}  // namespace morvane::platform
