#include "service/hub/control/control_api.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "http/limits.hpp"
#include "http/memory_budget.hpp"
#include "http/server.hpp"
#include "platform/error_text.hpp"
#include "platform/fatal_error.hpp"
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

/// Longest each I/O context may take at start to show that it wakes; far beyond a healthy one.
constexpr std::chrono::seconds CONTEXT_CHECK_TIMEOUT{10};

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

}  // namespace

asio::awaitable<Reply> logs_reply(http::MemoryBudget& budget, const LogRing& ring) {
  // A share of its own and one byte more is granted only while the count, the dropped entries that
  // replies hold included, has room for it. Nothing closes the claim, as it holds nothing while it
  // waits; it is given back once the snapshot is taken.
  const auto executor = co_await asio::this_coro::executor;
  http::BudgetHolder room(budget, executor, http::BudgetHolder::Kind::stream, {});
  co_await room.resize_to(http::GUARANTEED_SHARE_BYTES + 1);
  co_return Reply{http::Body(ring.snapshot()), http::Header{"Content-Type", "text/plain"}};
}

http::RequestHandler make_control_api_handler(std::shared_ptr<http::MemoryBudget> budget, LogRing& ring) {
  // The ring's dropped entries that replies still hold count against the budget, which the report
  // keeps alive as long as the ring or such an entry may call it.
  ring.report_dropped_text([budget](std::size_t bytes, bool added) {
    if (added) {
      budget->add_dropped_text(bytes);
    } else {
      budget->remove_dropped_text(bytes);
    }
  });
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
      .logs = [budget, &ring] { return logs_reply(*budget, ring); },
  });
  // Every request passes the guard first, before any route and before any body is read. Routes
  // that never block are answered at once on the I/O thread, the others by a task.
  return http::RequestHandler([api](const http::Request& request) -> http::Decision {
    if (auto refusal = guard_request(request)) return std::move(*refusal);
    return decide(api->table, request);
  });
}

asio::awaitable<void> serve_control_api(Runtime& runtime, ServingHooks hooks) {
  // A context that cannot be woken would leave every connection handed to it unserved: better
  // not to listen at all than to be deaf.
  co_await runtime.require_contexts_wake(CONTEXT_CHECK_TIMEOUT);
  // The one budget of the service, made here and passed to whatever counts against it.
  auto budget = std::make_shared<http::MemoryBudget>();
  auto handler = make_control_api_handler(budget, log_ring());
  const tcp::endpoint endpoint(asio::ip::make_address_v4(CONTROL_API_ADDRESS), CONTROL_API_PORT);
  auto listener = platform::create_listener(co_await asio::this_coro::executor, endpoint, LISTEN_BACKLOG);
  if (!listener) {
    platform::fatal_error("error binding to 127.0.0.1:47890: error creating server listener: " +
                          platform::os_error_text(listener.error()));
  }
  http::Server server(
      std::move(*listener), std::move(handler), [&runtime] { return runtime.next_executor(); }, *budget,
      http::ServerOptions{.on_listening = std::move(hooks.on_listening),
                          .heartbeat = std::move(hooks.heartbeat),
                          .heartbeat_interval = hooks.heartbeat_interval});
  co_await server.run();
}

}  // namespace morvane::hub
