#include "http/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "http/connection.hpp"
#include "http/limits.hpp"
#include "platform/free_memory.hpp"
#include "platform/listener.hpp"

namespace morvane::http {

namespace {

using asio::ip::tcp;

/// Pause after an accept failure that may last (such as running out of descriptors).
constexpr std::chrono::seconds ACCEPT_RETRY_DELAY{1};
/// Connections taken at once from the listener's queue. Accepted one after another, their reactor
/// states lie side by side in memory: the reactor keeps those for reuse after the connections end,
/// and scattered among the connections' other memory they would keep it resident.
constexpr std::size_t ACCEPT_BATCH = 64;

/// Failures of one incoming connection, not of the listener: accept the next one at once. Linux
/// reports a connection that failed in the queue as a protocol error.
bool is_connection_failure(const asio::error_code& error) noexcept {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused || error == std::errc::protocol_error;
}

/// Failures for lack of descriptors (or, on Windows, of socket buffers): closing connections cures them.
bool is_descriptor_shortage(const asio::error_code& error) noexcept {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == std::errc::too_many_files_open_in_system;
}

/// Counts one open connection for as long as it lives; moved into the connection's record, so the
/// count is right however the connection ends.
class OpenConnection {
 public:
  explicit OpenConnection(std::shared_ptr<std::atomic<std::size_t>> count) noexcept
      : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  OpenConnection(OpenConnection&&) noexcept = default;
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection() {
    // The last connection to end hands the memory of a burst back, so that an idle service stays small.
    if (count_ && count_->fetch_sub(1) == 1) platform::release_free_memory();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

}  // namespace

Server::Server(tcp::acceptor listener, RequestHandler handler, ConnectionExecutors executors,
               MemoryBudget& budget, ServerOptions options)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      executors_(std::move(executors)),
      budget_(budget),
      options_(std::move(options)),
      open_connections_(std::make_shared<std::atomic<std::size_t>>(0)) {
  batch_.reserve(ACCEPT_BATCH);
}

asio::awaitable<void> Server::run() {
  asio::error_code error;
  listener_.non_blocking(true, error);
  if (options_.on_listening) options_.on_listening();
  for (;;) {
    if (options_.heartbeat) options_.heartbeat->fetch_add(1, std::memory_order_relaxed);
    asio::error_code failure;
    try {
      failure = co_await accept_round();
    } catch (...) {
      failure = asio::error::no_memory;  // such as a frame that could not be made: try again later
    }
    if (!listener_.is_open()) co_return;  // the server's own end
    if (failure) co_await pause_after(failure);
  }
}

asio::awaitable<asio::error_code> Server::accept_round() {
  // Wait, then accept in the platform's way: it makes the socket and keeps it from launched cores.
  asio::error_code error = co_await platform::wait_for_connection(listener_, options_.heartbeat_interval);
  if (error == asio::error::timed_out) co_return asio::error_code();  // a round to show the loop is alive
  if (error) co_return error;
  const asio::error_code failure = accept_batch();
  for (tcp::socket& socket : batch_) hand_over(std::move(socket));
  batch_.clear();
  co_return failure;
}

asio::error_code Server::accept_batch() noexcept {
  for (std::size_t tries = 0; tries < ACCEPT_BATCH; ++tries) {
    try {
      auto accepted = platform::accept_connection(listener_, executors_());
      if (!accepted) {
        const asio::error_code error = accepted.error().error;
        if (error == asio::error::would_block || error == asio::error::try_again) return {};
        // The socket of a failed setup is closed already; the listener is fine.
        if (accepted.error().setup || is_connection_failure(error)) continue;
        return error;
      }
      if (ready_to_serve(*accepted)) batch_.push_back(std::move(*accepted));
    } catch (...) {
      // This connection's socket, if one was made, closed as the exception left it: the loop goes on.
    }
  }
  return {};
}

bool Server::ready_to_serve(tcp::socket& socket) noexcept {
  asio::error_code ignored;  // a connection without these options still works
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(tcp::socket::send_buffer_size(SOCKET_SEND_BUFFER_SIZE), ignored);
  asio::error_code error;
  socket.local_endpoint(error);
  if (!error) return true;
  socket.close(ignored);  // only this connection is lost
  return false;
}

void Server::hand_over(tcp::socket socket) noexcept {
  try {
    // A connection costs a coroutine only once its client has sent something; until then the
    // pressure rule may close it as idle.
    when_client_speaks(
        std::move(socket),
        [handler = handler_,
         counted = OpenConnection(open_connections_)](std::unique_ptr<AcceptedConnection> accepted) mutable {
          auto executor = accepted->socket().get_executor();
          // The count goes with the connection's record, whatever task, if any, holds it last.
          accepted->keep_until_gone(std::make_shared<OpenConnection>(std::move(counted)));
          asio::co_spawn(executor, serve_connection(std::move(accepted), std::move(handler)), asio::detached);
        },
        budget_);
  } catch (...) {
    // Out of memory for this connection: its socket is closed as it goes; the loop goes on.
  }
}

asio::awaitable<void> Server::pause_after(asio::error_code error) {
  // Out of descriptors: the pressure rule closes idle connections, whose descriptors are back
  // as soon as they are gone, mostly long before the pause below would end.
  if (is_descriptor_shortage(error) && budget_.relieve_descriptor_shortage() > 0) {
    co_await budget_.drained(ACCEPT_RETRY_DELAY);
    co_return;
  }
  asio::steady_timer retry_timer(listener_.get_executor(), ACCEPT_RETRY_DELAY);
  co_await retry_timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace morvane::http
