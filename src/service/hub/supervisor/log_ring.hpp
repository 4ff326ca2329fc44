#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace morvane::hub {

/// Largest number of entries the log ring holds.
inline constexpr std::size_t LOG_RING_CAPACITY = 100;

/// The most recent standard-error lines of the core and failed-launch texts, oldest first.
/// Lock order: the core slot's lock may be held while this ring's lock is taken, never the reverse.
class LogRing {
 public:
  LogRing();

  /// Adds `text` plus one LF as the newest entry, dropping the oldest when full.
  void append(std::string text);

  /// One consistent copy of the ring: the entries joined with one LF between them.
  std::string snapshot_text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;  // circular: reserved once, never reallocated
  std::size_t oldest_ = 0;
};

/// The process-wide ring, created empty on first use.
LogRing& log_ring();

/// Appends one entry to the process-wide ring.
void append_log(std::string text);

}  // namespace morvane::hub
