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

/// What the host learns from the accept loop, for the service manager.
struct ServingHooks {
  /// Called once, on the accept loop's thread, when the listener is bound and listening.
  std::function<void()> on_listening;
  /// Advanced each time the accept loop goes round; null: not counted.
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;
  /// The loop goes round at least this often while no connection arrives; zero: only when one does.
  std::chrono::milliseconds heartbeat_interval{0};
};

/// Shows that every context of `runtime` wakes, binds 127.0.0.1:47890 (a failure of either is
/// fatal) and serves the route table, spreading connections over the contexts, for as long as the
/// process lives: a failure of one connection or of an accept never ends it.
asio::awaitable<void> serve_control_api(Runtime& runtime, ServingHooks hooks = {});

/// The reply of `logs`: a snapshot of `ring`, taken once the count of `budget` is within its
/// ceiling, so that dropped entries held by replies pass it by one ring's worth at most.
asio::awaitable<Reply> logs_reply(http::MemoryBudget& budget, const LogRing& ring);

/// The handler that routes requests through the service's route table; `logs` serves `ring`, and
/// its replies and the ring's dropped text count against `budget`.
http::RequestHandler make_control_api_handler(std::shared_ptr<http::MemoryBudget> budget, LogRing& ring);

}  // namespace morvane::hub
