#include "service/hub/supervisor/stop_handler.hpp"

#include <exception>

#include "service/hub/supervisor/core_launch.hpp"
#include "service/hub/supervisor/diagnostic.hpp"

namespace morvane::hub {

asio::awaitable<std::string> handle_stop(BlockingExecutor& blocking, CoreSlot& slot) {
  try {
    co_return co_await blocking.run([&slot] { return stop_core(slot); });
  } catch (const std::exception& failure) {
    // No thread could be made for the wait: the client is told, and the core is left as it was.
    write_diagnostic_line(std::string("stop: ") + failure.what());
    co_return failure.what();
  }
}

}  // namespace morvane::hub
