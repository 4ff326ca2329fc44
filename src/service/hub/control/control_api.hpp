#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/memory_budget.hpp"
#include "http/message.hpp"
#include "service/hub/control/reply.hpp"
#include "service/hub/control/runtime.hpp"
#include "service/hub/supervisor/log_ring.hpp"

namespace morvane::hub {

/// Address and port of the control API.
inline constexpr const char* CONTROL_API_ADDRESS = "127.0.0.1";
inline constexpr std::uint16_t CONTROL_API_PORT = 47890;
/// Backlog of the control API's listener.
inline constexpr int LISTEN_BACKLOG = 128;

/// Hands out the executor that serves the next accepted connection.
using ConnectionExecutors = std::function<asio::any_io_executor()>;

/// What the host learns from the accept loop, for the service manager.
struct ServingHooks {
  /// Called once, on the accept loop's thread, when the listener is bound and listening.
  std::function<void()> on_listening;
  /// Advanced each time the accept loop goes round; null: not counted.
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;
  /// The loop goes round at least this often while no connection arrives; zero: only when one does.
  std::chrono::milliseconds heartbeat_interval{0};
};

/// Binds 127.0.0.1:47890 (a failure is fatal) and serves the route table, spreading connections
/// over `runtime`'s contexts, until an accepted connection's local address cannot be read.
asio::awaitable<void> serve_control_api(Runtime& runtime, ServingHooks hooks = {});

/// The accept loop on a bound listener, serving every connection with `handler` on the executor
/// that `executors` gives. Internal entry point: tests serve on an ephemeral port through it.
asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor& listener, http::RequestHandler handler,
                                        ConnectionExecutors executors, ServingHooks hooks = {});

/// The reply of `logs`: a snapshot of `ring`, taken once the count of `budget` is within its
/// ceiling, so that dropped entries held by replies pass it by one ring's worth at most.
asio::awaitable<Reply> logs_reply(http::MemoryBudget& budget, const LogRing& ring);

/// The handler that routes requests through the service's route table.
http::RequestHandler make_control_api_handler();

}  // namespace morvane::hub
