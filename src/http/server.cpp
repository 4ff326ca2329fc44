#include "http/server.hpp"

#include <asio/co_spawn.hpp>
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

/// Failures of one incoming connection, not of the listener: accept the next one at once.
bool is_connection_failure(const asio::error_code& error) noexcept {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused;
}

/// Failures for lack of descriptors (or, on Windows, of socket buffers): closing connections cures them.
bool is_descriptor_shortage(const asio::error_code& error) noexcept {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == std::errc::too_many_files_open_in_system;
}

/// Counts one open connection for as long as it lives; moved into the completion handler of the
/// task that serves it, so the count is right however that task ends.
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
      open_connections_(std::make_shared<std::atomic<std::size_t>>(0)) {}

asio::awaitable<void> Server::run() {
  asio::error_code error;
  listener_.non_blocking(true, error);
  if (options_.on_listening) options_.on_listening();
  std::vector<tcp::socket> batch;
  batch.reserve(ACCEPT_BATCH);
  for (;;) {
    if (options_.heartbeat) options_.heartbeat->fetch_add(1, std::memory_order_relaxed);
    // Wait, then accept in the platform's way: it makes the socket and keeps it from launched cores.
    error = co_await platform::wait_for_connection(listener_, options_.heartbeat_interval);
    if (error == asio::error::operation_aborted) co_return;  // the listener was closed
    if (error == asio::error::timed_out) continue;           // a round to show the loop is alive
    bool retry = false;
    while (batch.size() < ACCEPT_BATCH) {
      tcp::socket socket = platform::accept_connection(listener_, executors_(), error);
      if (error == asio::error::would_block || error == asio::error::try_again) break;
      if (is_connection_failure(error)) continue;
      if (error) {
        retry = true;
        break;
      }
      asio::error_code ignored;  // a connection without these options still works
      socket.set_option(tcp::no_delay(true), ignored);
      socket.set_option(tcp::socket::send_buffer_size(SOCKET_SEND_BUFFER_SIZE), ignored);
      socket.local_endpoint(error);
      if (error) co_return;  // the socket is closed as it goes out of scope
      batch.push_back(std::move(socket));
    }
    for (tcp::socket& socket : batch) hand_over(std::move(socket));
    batch.clear();
    if (retry) co_await pause_after(error);
  }
}

void Server::hand_over(tcp::socket socket) {
  // A connection costs a coroutine only once its client has sent something; until then the
  // pressure rule may close it as idle.
  when_client_speaks(
      std::move(socket),
      [handler = handler_, &budget = budget_, counted = OpenConnection(open_connections_)](
          tcp::socket readable, std::unique_ptr<BudgetHolder> holder) mutable {
        auto executor = readable.get_executor();
        // The count lives in the completion handler, which goes once the connection is served
        // however that ends (the connection reports its own failure): no frame of its own.
        asio::co_spawn(executor,
                       serve_connection(std::move(readable), std::move(handler), std::move(holder), budget),
                       [counted = std::move(counted)](const std::exception_ptr&) {});
      },
      budget_);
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
