#include "service/posix/service_manager_link.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/error_text.hpp"

namespace morvane::service {

namespace {

/// The watchdog is pinged this many times per interval while the service serves.
constexpr int PINGS_PER_INTERVAL = 2;
/// The idle accept loop goes round this many times per interval, so every ping finds it advanced.
constexpr int HEARTBEATS_PER_INTERVAL = 4;
/// After a failed check, checks come this many times per interval (each may wait as long for the
/// I/O contexts), so that a hold that ends before the deadline does not cost the service its life.
constexpr int CHECKS_PER_INTERVAL_AFTER_A_MISS = 8;
/// How often the core slot is asked again while a launch or a stop holds it after a change.
constexpr std::chrono::seconds STATUS_RETRY_INTERVAL{1};

/// `interval` / `parts`, at least a millisecond: a zero heartbeat interval would mean none.
std::chrono::milliseconds fraction(std::chrono::microseconds interval, int parts) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(interval / parts));
}

void write_line(std::string_view line) {
  // Nobody can act on a failed write to standard error.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

ServiceManagerLink::ServiceManagerLink(ServiceManagerNotifier notifier,
                                       std::optional<std::chrono::microseconds> watchdog, Probes probes)
    : notifier_(std::move(notifier)),
      watchdog_(watchdog),
      probes_(std::move(probes)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

ServiceManagerLink::~ServiceManagerLink() = default;

hub::ServingHooks ServiceManagerLink::serving_hooks() {
  hub::ServingHooks hooks;
  hooks.on_listening = [this] {
    {
      const std::lock_guard lock(mutex_);
      listening_ = true;
    }
    changed_.notify_all();
  };
  if (watchdog_) {
    hooks.heartbeat = heartbeat_;
    hooks.heartbeat_interval = fraction(*watchdog_, HEARTBEATS_PER_INTERVAL);
  }
  return hooks;
}

void ServiceManagerLink::run(std::stop_token stop) {
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [this] { return listening_; })) return;
  }
  // Right after the bind no request has been served: a slot busy already holds no core yet.
  std::optional<long> core = probes_.core_pid().value_or(std::nullopt);
  send("READY=1\n" + status_line(core));

  std::uint64_t last_beat = heartbeat_->load(std::memory_order_relaxed);
  // The slot is asked only after it changed, so that an idle link sleeps until the next ping.
  auto next_status = Clock::time_point::max();
  auto next_check =
      watchdog_ ? Clock::now() + fraction(*watchdog_, PINGS_PER_INTERVAL) : Clock::time_point::max();
  while (sleep_until(stop, std::min(next_status, next_check))) {
    if (take_core_change() || Clock::now() >= next_status) {
      next_status = Clock::time_point::max();
      const auto now_core = probes_.core_pid();
      if (!now_core) {
        // A launch or a stop holds the slot meanwhile: asked again until it has ended.
        next_status = Clock::now() + STATUS_RETRY_INTERVAL;
      } else if (*now_core != core) {
        core = *now_core;
        send(status_line(core));
      }
    }
    if (Clock::now() >= next_check) {
      const bool ping = serving(last_beat);
      if (ping) send("WATCHDOG=1");
      next_check =
          Clock::now() + fraction(*watchdog_, ping ? PINGS_PER_INTERVAL : CHECKS_PER_INTERVAL_AFTER_A_MISS);
    }
  }
}

void ServiceManagerLink::core_changed() {
  {
    const std::lock_guard lock(mutex_);
    core_changed_ = true;
  }
  changed_.notify_all();
}

bool ServiceManagerLink::sleep_until(const std::stop_token& stop, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, stop, deadline, [this] { return core_changed_; });
  return !stop.stop_requested();
}

bool ServiceManagerLink::take_core_change() {
  const std::lock_guard lock(mutex_);
  return std::exchange(core_changed_, false);
}

bool ServiceManagerLink::serving(std::uint64_t& last_beat) {
  // A ping on a timer alone would prove nothing: the accept loop and every I/O context must show.
  const std::uint64_t beat = heartbeat_->load(std::memory_order_relaxed);
  if (beat == last_beat) return false;
  if (!probes_.contexts_respond(fraction(*watchdog_, CHECKS_PER_INTERVAL_AFTER_A_MISS))) return false;
  last_beat = beat;
  return true;
}

std::string ServiceManagerLink::status_line(std::optional<long> core) {
  return "STATUS=Serving on " + std::string(hub::CONTROL_API_ADDRESS) + ":" +
         std::to_string(hub::CONTROL_API_PORT) +
         "; core: " + (core ? "pid " + std::to_string(*core) : "none");
}

void ServiceManagerLink::send(const std::string& state) {
  const std::error_code error = notifier_.notify(state);
  // One line when the service manager stops hearing us, not one per ping.
  if (error && !sending_fails_) {
    write_line("service manager notification failed: " + platform::os_error_text(error.value()) + "\n");
  }
  sending_fails_ = static_cast<bool>(error);
}

}  // namespace morvane::service
