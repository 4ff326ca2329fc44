#include "service/hub/supervisor/core_launch.hpp"

#include <string_view>
#include <utility>

#include "platform/detached_thread.hpp"
#include "service/hub/supervisor/core_termination.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/output_reader.hpp"

namespace morvane::hub {

namespace {

constexpr std::string_view NUL_IN_ARGUMENT_MESSAGE = "nul byte found in provided data";
constexpr std::string_view FILE_CHANGED_MESSAGE = "The file changed while it was being verified";
constexpr std::string_view READER_THREAD_FAILED_MESSAGE = "failed to start the output reader thread";

}  // namespace

std::expected<void, std::string> launch_core(CoreSlot& slot, const CoreSlot::Lock& held,
                                             platform::VerifiedFile& file, const std::string& path,
                                             const std::string& arg) {
  // Checked before the running core is stopped, so a refused launch leaves it untouched.
  if (!file.unchanged()) {
    return std::unexpected(std::string(FILE_CHANGED_MESSAGE));
  }
  stop_core(slot, held);
  if (arg.find('\0') != std::string::npos) {
    return std::unexpected(std::string(NUL_IN_ARGUMENT_MESSAGE));
  }
  // Once more right before the spawn: a file opened, rewritten and closed while the old core was
  // being stopped must not run either.
  if (!file.unchanged()) {
    return std::unexpected(std::string(FILE_CHANGED_MESSAGE));
  }
  auto launched = platform::spawn_core(file, path, arg);
  if (!launched) {
    return std::unexpected(std::move(launched.error()));
  }
  slot.put(held, std::move(launched->process));
  const bool reading = platform::start_detached_thread(
      OUTPUT_READER_STACK_SIZE,
      [pipe = std::move(launched->error_pipe)]() mutable { run_output_reader(pipe, log_ring()); });
  if (!reading) {
    // A core whose output nobody reads would block once the pipe is full: end it at once.
    if (auto process = slot.take(held)) {
      terminate_core(*process);
    }
    return std::unexpected(std::string(READER_THREAD_FAILED_MESSAGE));
  }
  return {};
}

std::string stop_core(CoreSlot& slot) {
  const CoreSlot::Lock held = slot.lock();
  stop_core(slot, held);
  return {};
}

void stop_core(CoreSlot& slot, const CoreSlot::Lock& held) {
  if (auto process = slot.take(held)) {
    terminate_core(*process);
  }
}

}  // namespace morvane::hub
