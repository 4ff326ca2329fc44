#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "service/hub/supervisor/blocking_executor.hpp"
#include "service/hub/supervisor/core_slot.hpp"

namespace morvane::hub {

/// The stop route's handler: stops the core of `slot` on `blocking`, off the I/O threads. Returns
/// the reply text: empty, or why the stop could not run (also on standard error).
asio::awaitable<std::string> handle_stop(BlockingExecutor& blocking, CoreSlot& slot);

}  // namespace morvane::hub
