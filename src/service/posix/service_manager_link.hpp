#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "service/hub/control/control_api.hpp"
#include "service/posix/service_manager_notifier.hpp"

namespace morvane::service {

/// Keeps the service manager informed from a thread of its own: READY=1 once the listener is bound,
/// a STATUS= line with the port and the running core, and, when a watchdog is asked for,
/// WATCHDOG=1 at half its interval, but only while the service is seen to serve: the accept loop
/// went round since the last ping, and every I/O context ran a task posted to it.
class ServiceManagerLink {
 public:
  /// What the link learns from the service.
  struct Probes {
    /// Whether every I/O context ran a task posted to it within the given time; blocks meanwhile.
    std::function<bool(std::chrono::milliseconds)> contexts_respond;
    /// The running core's pid (inner nullopt: none), or nullopt when it cannot be had at once.
    std::function<std::optional<std::optional<long>>()> core_pid;
  };

  /// Starts the link's thread, which waits until the hooks report the listener bound.
  ServiceManagerLink(ServiceManagerNotifier notifier, std::optional<std::chrono::microseconds> watchdog,
                     Probes probes);
  ServiceManagerLink(const ServiceManagerLink&) = delete;
  ServiceManagerLink& operator=(const ServiceManagerLink&) = delete;
  /// Stops the thread and waits for it.
  ~ServiceManagerLink();

  /// The hooks for the accept loop: its listener is bound, and its heartbeat, which goes round
  /// often enough for every watchdog ping to see it advance.
  hub::ServingHooks serving_hooks();

  /// Tells the link that the core slot has changed: the status line is brought up to date once the
  /// slot is free. Never blocks.
  void core_changed();

 private:
  using Clock = std::chrono::steady_clock;

  void run(std::stop_token stop);
  /// Sleeps until `deadline` or a change of the core slot; false when the link is stopping.
  bool sleep_until(const std::stop_token& stop, Clock::time_point deadline);
  /// Whether the core slot changed since the last call.
  bool take_core_change();
  /// Whether the service was seen to serve since the last ping; `last_beat` is advanced if so.
  bool serving(std::uint64_t& last_beat);
  /// The STATUS= line for `core`.
  static std::string status_line(std::optional<long> core);
  /// Sends `state`; a line on standard error when sending starts to fail.
  void send(const std::string& state);

  ServiceManagerNotifier notifier_;
  std::optional<std::chrono::microseconds> watchdog_;
  Probes probes_;
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool sending_fails_ = false;  // only the link's thread uses it

  std::mutex mutex_;  // guards listening_ and core_changed_, for the waits of the link's thread
  std::condition_variable_any changed_;
  bool listening_ = false;
  bool core_changed_ = false;
  std::jthread thread_;  // last: started once everything it uses is there
};

}  // namespace morvane::service
