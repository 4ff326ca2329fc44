#include "http/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "http/connection.hpp"
#include "http/limits.hpp"
#include "platform/listener.hpp"
#include "platform/socket_records.hpp"

namespace morvane::http {

namespace {

using asio::ip::tcp;

/// Pause after an accept failure that may last (such as running out of descriptors).
constexpr std::chrono::seconds ACCEPT_RETRY_DELAY{1};
/// Connections taken at once from the listener's queue. Accepted one after another, their reactor
/// states lie side by side in memory: the reactor keeps those for reuse after the connections end,
/// and scattered among the connections' other memory they would keep it resident.
constexpr std::size_t ACCEPT_BATCH = 64;

/// A burst of connections is over once those open fall to this fraction of the most open at once
/// since the memory of the last burst went back (or to none).
constexpr std::size_t BURST_END_RATIO = 8;
/// Fewer connections than this at once are no burst: what they leave goes back when none is open.
constexpr std::size_t BURST_MIN_CONNECTIONS = 64;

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

/// The connections open on one I/O context, whichever server accepted them. Kept per context
/// because each context's reactor keeps the records of its own closed sockets.
class OpenConnections : public asio::execution_context::service {
 public:
  using key_type = OpenConnections;
  /// The service's key in its context's registry.
  inline static asio::execution_context::id id;

  explicit OpenConnections(asio::execution_context& context) : service(context) {}

  /// One more connection, served on `executor` of this context.
  void opened(const asio::any_io_executor& executor) {
    std::call_once(executor_set_, [&] { executor_ = executor; });
    const std::size_t open = count_.fetch_add(1) + 1;
    std::size_t most = most_.load();
    while (open > most && !most_.compare_exchange_weak(most, open)) {
    }
  }
  /// One connection fewer, from any thread.
  void closed() noexcept {
    // The end of a burst hands its memory back, so that an idle service stays small: the
    // reactor's records of the closed sockets, then the heap pages they held. A client that keeps
    // a connection open for good must not hold that off.
    const std::size_t open = count_.fetch_sub(1) - 1;
    if (shut_down_.load()) return;  // the context is ending: connections go as its queue is destroyed
    std::size_t most = most_.load();
    const bool burst_over = open == 0 || (most >= BURST_MIN_CONNECTIONS && open <= most / BURST_END_RATIO);
    // The one that lowers the mark releases: the others of the same moment see it lowered.
    if (burst_over && most_.compare_exchange_strong(most, open)) platform::release_socket_records(executor_);
  }

 private:
  // Made at the first accept, after the reactor: shut down before it destroys the waits that hold
  // idle connections, whose end must then post nothing to the ending context.
  void shutdown() override { shut_down_.store(true); }

  std::atomic<bool> shut_down_{false};
  std::once_flag executor_set_;
  asio::any_io_executor executor_;  // one of the context's, for the release; set before any count
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> most_{0};  // the most open at once since the last release
};

/// Counts one open connection for as long as it lives; moved into the connection's record, so the
/// count is right however the connection ends. The context, and so its count, outlives every
/// connection.
class OpenConnection {
 public:
  explicit OpenConnection(const asio::any_io_executor& executor)
      : count_(&asio::use_service<OpenConnections>(asio::query(executor, asio::execution::context))) {
    count_->opened(executor);
  }
  OpenConnection(OpenConnection&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection() {
    if (count_ != nullptr) count_->closed();
  }

 private:
  OpenConnections* count_;
};

}  // namespace

Server::Server(tcp::acceptor listener, RequestHandler handler, ConnectionExecutors executors,
               MemoryBudget& budget, ServerOptions options)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      executors_(std::move(executors)),
      budget_(budget),
      options_(std::move(options)) {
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
    OpenConnection counted(socket.get_executor());
    when_client_speaks(
        std::move(socket),
        [handler = handler_,
         counted = std::move(counted)](std::unique_ptr<AcceptedConnection> accepted) mutable {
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
