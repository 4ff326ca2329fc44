#include "service/host.hpp"

#include "service/hub/control_api.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <csignal>
#include <exception>
#include <thread>
#include <vector>

#include <unistd.h>

namespace morvane::service {

namespace {

/// Like the service manager's stop control: end at once, with nothing unwound.
extern "C" void exit_at_once(int) { _exit(0); }

}  // namespace

int run_host() {
  // A client that vanishes mid-reply must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop_action {};
  stop_action.sa_handler = &exit_at_once;
  sigemptyset(&stop_action.sa_mask);
  sigaction(SIGTERM, &stop_action, nullptr);
  sigaction(SIGINT, &stop_action, nullptr);

  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context runtime(static_cast<int>(workers));
  asio::co_spawn(runtime, hub::serve_control_api(), [&runtime](std::exception_ptr) { runtime.stop(); });

  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  runtime.run();
  // Serving ended without a way to go on; the service has nothing left to do.
  _exit(1);
}

}  // namespace morvane::service
