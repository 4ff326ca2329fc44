#include "service/hub/supervisor/start_handler.hpp"

#include <exception>
#include <utility>

#include "platform/file.hpp"
#include "service/hub/supervisor/core_launch.hpp"
#include "service/hub/supervisor/diagnostic.hpp"
#include "service/hub/supervisor/digest_verification.hpp"
#include "service/hub/supervisor/log_ring.hpp"

namespace morvane::hub {

namespace {

/// The verification stage; an abandoned start ends here without touching the file.
Verification verify_unless_abandoned(const std::string& path, const std::function<bool()>& abandoned) {
  // Asked when the hash is about to begin, after the wait for a free hashing thread, and between
  // its reads: a client that has gone does not keep a hashing thread busy.
  if (abandoned && abandoned()) {
    return {std::nullopt, std::string(ABANDONED_START_TEXT)};
  }
  bool stopped = false;
  Verification verified = verify_core_file(path, [&] { return stopped = abandoned && abandoned(); });
  if (stopped) verified.reply = ABANDONED_START_TEXT;
  return verified;
}

/// The launch stage: the reply text of replacing the running core by the verified `file`.
std::string launch_verified(platform::VerifiedFile& file, const std::string& path, const std::string& arg,
                            CoreSlot& slot) {
  // One holding from the stop through the launch: overlapping starts cannot leave a core running
  // outside the slot.
  const CoreSlot::Lock held = slot.lock();
  auto launched = launch_core(slot, held, file, path, arg);
  if (!launched) {
    append_log(launched.error());  // under the slot's lock: slot first, then ring
    return std::move(launched.error());
  }
  return {};
}

}  // namespace

asio::awaitable<std::string> handle_start(StartExecutors executors, std::string path, std::string arg,
                                          std::function<bool()> abandoned, CoreSlot& slot) {
  try {
    Verification verified = co_await executors.hashing.run(
        [&path, &abandoned] { return verify_unless_abandoned(path, abandoned); });
    if (!verified.file) {
      co_return std::move(verified.reply);
    }
    co_return co_await executors.launching.run(
        [&verified, &path, &arg, &slot] { return launch_verified(*verified.file, path, arg, slot); });
  } catch (const std::exception& failure) {
    // A stage that could not run (no thread could be made) or ran out of memory: the client is
    // told why, and nothing was launched.
    write_diagnostic_line(std::string("start: ") + failure.what());
    co_return failure.what();
  }
}

}  // namespace morvane::hub
