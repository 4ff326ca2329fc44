#include <unistd.h>

#include <csignal>

#include "platform/free_memory.hpp"
#include "platform/posix/descriptor_limit.hpp"
#include "service/host.hpp"
#include "service/hub/control/control_api.hpp"
#include "service/posix/command_line.hpp"

namespace morvane::service {

namespace {

/// Like the service manager's stop control: end at once, with nothing unwound.
extern "C" void exit_at_once(int) { _exit(0); }

}  // namespace

int run_host(std::span<char* const> arguments) {
  if (const auto exit_code = answer_command_line(arguments)) {
    return *exit_code;
  }
  // A client that vanishes mid-reply must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop_action {};
  stop_action.sa_handler = &exit_at_once;
  sigemptyset(&stop_action.sa_mask);
  sigaction(SIGTERM, &stop_action, nullptr);
  sigaction(SIGINT, &stop_action, nullptr);

  // Before the runtime's threads start: the limit is the process's.
  platform::raise_descriptor_limit();
  platform::return_large_blocks_promptly();
  hub::Runtime runtime;
  runtime.block_on(hub::serve_control_api(runtime));
  // Serving ended without a way to go on. Detached readers may still run: leave at once.
  _exit(1);
}

}  // namespace morvane::service
