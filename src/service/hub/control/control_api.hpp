#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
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

/// Binds 127.0.0.1:47890 (a failure is fatal) and serves the route table, spreading connections
/// over `runtime`'s contexts, until an accepted connection's local address cannot be read.
asio::awaitable<void> serve_control_api(Runtime& runtime);

/// The accept loop on a bound listener, serving every connection with `handler` on the executor
/// that `executors` gives, each counted against `budget`. Internal entry point: tests serve on an
/// ephemeral port through it.
asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor& listener, http::RequestHandler handler,
                                        ConnectionExecutors executors, http::MemoryBudget& budget);

/// The reply of `logs`: a snapshot of `ring`, taken once the count of `budget` is within its
/// ceiling, so that dropped entries held by replies pass it by one ring's worth at most.
asio::awaitable<Reply> logs_reply(http::MemoryBudget& budget, const LogRing& ring);

/// The handler that routes requests through the service's route table; `logs` serves `ring`, and
/// its replies and the ring's dropped text count against `budget`.
http::RequestHandler make_control_api_handler(std::shared_ptr<http::MemoryBudget> budget, LogRing& ring);

}  // namespace morvane::hub
