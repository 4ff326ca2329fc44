#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.hpp"

namespace morvane::hub {

/// Told of the dropped text of a ring: `bytes` of an entry that the ring dropped while snapshots still
/// hold it (`added`), or of such an entry freed. Called on any thread, possibly with the ring's lock
/// held, so it must not use the ring.
using DroppedTextReport = std::function<void(std::size_t bytes, bool added)>;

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
  /// Counts the entry as dropped text: the ring dropped it while snapshots still hold it; `report`
  /// (may be null) is told now and when the entry is freed.
  void mark_dropped(std::shared_ptr<const DroppedTextReport> report) const noexcept;

  std::string text_;
  mutable std::atomic<bool> dropped_ = false;
  mutable std::shared_ptr<const DroppedTextReport> report_;  // the one told of the drop, told of the free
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

  /// Tells `report` of the entries dropped from now on while snapshots hold them, and of their freeing.
  void report_dropped_text(DroppedTextReport report);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const LogEntry>> entries_;  // circular: reserved once, never reallocated
  std::size_t oldest_ = 0;
  mutable std::shared_ptr<const LogSnapshot> current_;  // the last snapshot, while nothing was appended
  std::shared_ptr<const DroppedTextReport> report_;
};

/// The process-wide ring, created empty on first use.
LogRing& log_ring();

/// Appends one entry to the process-wide ring.
void append_log(std::string text);

/// Bytes of the entries that rings have dropped while snapshots still hold them, process-wide.
std::size_t dropped_log_bytes() noexcept;

}  // namespace morvane::hub
