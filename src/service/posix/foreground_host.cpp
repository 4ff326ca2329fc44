#include <unistd.h>

#include <asio/awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/error_text.hpp"
#include "platform/free_memory.hpp"
#include "platform/posix/descriptor_limit.hpp"
#include "service/host.hpp"
#include "service/hub/control/control_api.hpp"
#include "service/hub/supervisor/core_slot.hpp"
#include "service/posix/command_line.hpp"
#include "service/posix/service_manager_link.hpp"
#include "service/posix/service_manager_notifier.hpp"

namespace morvane::service {

namespace {

/// Like the service manager's stop control: end at once, with nothing unwound.
extern "C" void exit_at_once(int) { _exit(0); }

/// The link to the service manager that started the service, if one did and its socket is usable.
void link_service_manager(std::optional<ServiceManagerLink>& link, hub::Runtime& runtime) {
  const ServiceManagerEnvironment environment = read_service_manager_environment();
  if (!environment.notify_socket) return;
  auto notifier = ServiceManagerNotifier::open(*environment.notify_socket);
  if (!notifier) {
    // Serving goes on; a manager that waits for READY=1 reports the start as failed.
    const std::string line = "service manager socket '" + *environment.notify_socket +
                             "' is unusable: " + platform::os_error_text(notifier.error().value()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  ServiceManagerLink::Probes probes{
      [&runtime](std::chrono::milliseconds timeout) { return runtime.contexts_respond(timeout); },
      [] { return hub::core_slot().process_id_if_free(); }};
  link.emplace(std::move(*notifier), environment.watchdog_interval, std::move(probes));
  hub::core_slot().set_change_hook([&link = *link] { link.core_changed(); });
}

/// Serves the control API until serving ends, and writes one line that says why.
asio::awaitable<void> serve(hub::Runtime& runtime, hub::ServingHooks hooks) {
  std::string reason = "the accept loop ended";
  try {
    co_await hub::serve_control_api(runtime, std::move(hooks));
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
    reason = "an unknown exception";
  }
  const std::string line = "error serving on 127.0.0.1:47890: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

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
  std::optional<ServiceManagerLink> link;
  link_service_manager(link, runtime);
  runtime.block_on(serve(runtime, link ? link->serving_hooks() : hub::ServingHooks{}));
  // Serving ended without a way to go on: exit status 1 is a failure to the service manager, which
  // restarts the service. Detached readers may still run: leave at once.
  _exit(1);
}

}  // namespace morvane::service
