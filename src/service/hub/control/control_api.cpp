#include "service/hub/control/control_api.hpp"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "http/connection.hpp"
#include "http/limits.hpp"
#include "http/memory_budget.hpp"
#include "platform/error_text.hpp"
#include "platform/fatal_error.hpp"
#include "platform/free_memory.hpp"
#include "platform/listener.hpp"
#include "service/hub/control/request_guard.hpp"
#include "service/hub/control/routes.hpp"
#include "service/hub/supervisor/blocking_executor.hpp"
#include "service/hub/supervisor/core_launch.hpp"
#include "service/hub/supervisor/core_slot.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/start_handler.hpp"
#include "service/hub/supervisor/stop_handler.hpp"

namespace morvane::hub {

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

/// What the service's request handler keeps for its whole life.
struct ControlApi {
  /// Hashing has a pool of its own, so that stop and launches never wait behind a hash.
  BlockingExecutor hashing{MAX_CONCURRENT_HASHES};
  BlockingExecutor blocking;
  RouteTable table;
};

/// The reply of `start`; the reader behind `abandoned` outlives the request's handler.
asio::awaitable<Reply> start_reply(StartExecutors executors, StartParams params,
                                   std::function<bool()> abandoned) {
  std::string text = co_await handle_start(executors, std::move(params.path), std::move(params.arg),
                                           std::move(abandoned), core_slot());
  co_return Reply{std::move(text), {}};
}

/// The reply of `stop`.
asio::awaitable<Reply> stop_reply(BlockingExecutor& blocking) {
  // Awaited in a statement of its own: with the co_await inside the braced initializer, GCC 12's
  // code freed the reply's text twice.
  std::string text = co_await handle_stop(blocking, core_slot());
  co_return Reply{std::move(text), {}};
}

/// Counts the ring's dropped entries that replies still hold against the process-wide budget.
void count_retired_log_bytes(std::size_t bytes, bool added) {
  if (added) {
    http::memory_budget().charge_outside(bytes);
  } else {
    http::memory_budget().release_outside(bytes);
  }
}

}  // namespace

asio::awaitable<Reply> logs_reply(http::MemoryBudget& budget, const LogRing& ring) {
  // One byte beyond a share of its own is granted only while the count, the dropped entries that
  // replies hold included, is within the ceiling. Nothing closes the claim, as it holds nothing
  // while it waits; it is given back once the snapshot is taken.
  const auto executor = co_await asio::this_coro::executor;
  http::BudgetHolder room(budget, executor, http::BudgetHolder::Kind::stream, {});
  co_await room.acquire(http::GUARANTEED_SHARE_BYTES + 1);
  co_return Reply{http::Body(ring.snapshot()), http::Header{"Content-Type", "text/plain"}};
}

http::RequestHandler make_control_api_handler() {
  observe_retired_log_bytes(&count_retired_log_bytes);
  auto api = std::make_shared<ControlApi>();
  BlockingExecutor& blocking = api->blocking;
  const StartExecutors start_executors{api->hashing, api->blocking};
  api->table = make_route_table(RouteHandlers{
      .ping = [] { return ping_handler(); },
      // Verification, launch and the wait for a core's end block: they run off the I/O threads.
      // Plain lambdas, not coroutines: GCC 12 destroys a capturing lambda made inside a co_await
      // expression twice (GCC bug 100611).
      .start =
          [start_executors](StartParams params, const http::BodyReader& body) {
            return start_reply(start_executors, std::move(params), [&body] { return body.abandoned(); });
          },
      .stop = [&blocking] { return stop_reply(blocking); },
      .logs = [] { return logs_reply(http::memory_budget(), log_ring()); },
  });
  // Every request passes the guard first, before any route and before any body is read. Routes
  // that never block are answered at once on the I/O thread, the others by a task.
  return http::RequestHandler([api](const http::Request& request) -> http::Decision {
    if (auto refusal = guard_request(request)) return std::move(*refusal);
    return decide(api->table, request);
  });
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

asio::awaitable<void> serve_connections(tcp::acceptor& listener, http::RequestHandler handler,
                                        ConnectionExecutors executors, ServingHooks hooks) {
  asio::steady_timer retry_timer(listener.get_executor());
  auto open_connections = std::make_shared<std::atomic<std::size_t>>(0);
  asio::error_code error;
  listener.non_blocking(true, error);
  std::vector<tcp::socket> batch;
  batch.reserve(ACCEPT_BATCH);
  for (;;) {
    if (hooks.heartbeat) hooks.heartbeat->fetch_add(1, std::memory_order_relaxed);
    // Wait, then accept in the platform's way: it makes the socket and keeps it from launched cores.
    error = co_await platform::wait_for_connection(listener, hooks.heartbeat_interval);
    if (error == asio::error::operation_aborted) co_return;  // the listener was closed
    if (error == asio::error::timed_out) continue;           // a round to show the loop is alive
    bool retry = false;
    while (batch.size() < ACCEPT_BATCH) {
      tcp::socket socket = platform::accept_connection(listener, executors(), error);
      if (error == asio::error::would_block || error == asio::error::try_again) break;
      if (is_connection_failure(error)) continue;
      if (error) {
        retry = true;
        break;
      }
      asio::error_code ignored;  // a connection without these options still works
      socket.set_option(tcp::no_delay(true), ignored);
      socket.set_option(tcp::socket::send_buffer_size(http::SOCKET_SEND_BUFFER_SIZE), ignored);
      socket.local_endpoint(error);
      if (error) co_return;  // the socket is closed as it goes out of scope
      batch.push_back(std::move(socket));
    }
    for (tcp::socket& socket : batch) {
      // A connection costs a coroutine only once its client has sent something; until then the
      // pressure rule may close it as idle.
      http::when_client_speaks(
          std::move(socket), [handler, counted = OpenConnection(open_connections)](
                                 tcp::socket readable, std::unique_ptr<http::BudgetHolder> holder) mutable {
            auto executor = readable.get_executor();
            // The count lives in the completion handler, which goes once the connection is served
            // however that ends (the connection reports its own failure): no frame of its own.
            asio::co_spawn(executor,
                           http::serve_connection(std::move(readable), std::move(handler), std::move(holder)),
                           [counted = std::move(counted)](const std::exception_ptr&) {});
          });
    }
    batch.clear();
    if (retry) {
      // Out of descriptors: the pressure rule closes idle connections, whose descriptors are back
      // as soon as they are gone, mostly long before the pause below would end.
      if (is_descriptor_shortage(error) && http::memory_budget().relieve_descriptor_shortage() > 0) {
        co_await http::memory_budget().drained(ACCEPT_RETRY_DELAY);
        continue;
      }
      retry_timer.expires_after(ACCEPT_RETRY_DELAY);
      co_await retry_timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
  }
}

asio::awaitable<void> serve_control_api(Runtime& runtime, ServingHooks hooks) {
  auto handler = make_control_api_handler();
  const tcp::endpoint endpoint(asio::ip::make_address_v4(CONTROL_API_ADDRESS), CONTROL_API_PORT);
  auto listener = platform::create_listener(co_await asio::this_coro::executor, endpoint, LISTEN_BACKLOG);
  if (!listener) {
    platform::fatal_error("error binding to 127.0.0.1:47890: error creating server listener: " +
                          platform::os_error_text(listener.error()));
  }
  if (hooks.on_listening) hooks.on_listening();
  co_await serve_connections(
      *listener, std::move(handler), [&runtime] { return runtime.next_executor(); }, std::move(hooks));
}

}  // namespace morvane::hub
