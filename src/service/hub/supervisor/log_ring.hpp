#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.hpp"

namespace morvane::hub {

/// Told of each change of retired_log_bytes(): `bytes` retired (`added`) or freed. Called on any
/// thread, possibly with a ring's lock held, so it must not use the ring.
using RetiredBytesObserver = void (*)(std::size_t bytes, bool added);

/// Largest number of entries the log ring holds.
inline constexpr std::size_t LOG_RING_CAPACITY = 100;

/// One ring entry, the appended text plus one LF; never changed once made, shared by the ring and
/// the snapshots that hold it.
class LogEntry {
 public:
  explicit LogEntry(std::string text);
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;
  ~LogEntry();

  std::string_view text() const noexcept { return text_; }

 private:
  friend class LogRing;
  /// Counts the entry as retired: the ring dropped it while snapshots still hold it.
  void retire() const noexcept;

  std::string text_;
  mutable std::atomic<bool> retired_ = false;
  mutable RetiredBytesObserver observer_ = nullptr;  // the one told of the retirement, told of the free
};

/// The ring's entries at one moment, oldest first, as the `logs` text: one LF between entries.
class LogSnapshot final : public http::SharedText {
 public:
  explicit LogSnapshot(std::vector<std::shared_ptr<const LogEntry>> entries) noexcept;

  std::size_t piece_count() const noexcept override;
  std::string_view piece(std::size_t index) const noexcept override;
  std::size_t size() const noexcept override { return size_; }

 private:
  std::vector<std::shared_ptr<const LogEntry>> entries_;
  std::size_t size_ = 0;
};

/// The most recent standard-error lines of the core and failed-launch texts, oldest first.
/// Lock order: the core slot's lock may be held while this ring's lock is taken, never the reverse.
class LogRing {
 public:
  LogRing();

  /// Adds `text` plus one LF as the newest entry, dropping the oldest when full.
  void append(std::string text);

  /// The entries as they are now; snapshots of the same moment share one object.
  std::shared_ptr<const LogSnapshot> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const LogEntry>> entries_;  // circular: reserved once, never reallocated
  std::size_t oldest_ = 0;
  mutable std::shared_ptr<const LogSnapshot> current_;  // the last snapshot, while nothing was appended
};

/// The process-wide ring, created empty on first use.
LogRing& log_ring();

/// Appends one entry to the process-wide ring.
void append_log(std::string text);

/// Bytes of the entries that rings have dropped while snapshots still hold them, process-wide.
std::size_t retired_log_bytes() noexcept;

/// Makes `observer` the one told of entries retired from now on (and of their freeing).
void observe_retired_log_bytes(RetiredBytesObserver observer) noexcept;

}  // namespace morvane::hub
