#include "service/hub/supervisor/log_ring.hpp"

#include <utility>

namespace morvane::hub {

namespace {

/// Unused room an entry's buffer may keep; a line's buffer with more (grown by doubling) is not kept.
constexpr std::size_t ENTRY_SLACK_LIMIT = 256;

/// See dropped_log_bytes().
std::atomic<std::size_t> dropped_bytes{0};

/// `text` plus one LF, in its own buffer when that has room to spare, else copied into one of the
/// exact size.
std::string with_line_feed(std::string text) {
  if (text.capacity() > text.size() && text.capacity() - text.size() <= ENTRY_SLACK_LIMIT) {
    text.push_back('\n');
    return text;
  }
  std::string exact;
  exact.reserve(text.size() + 1);
  exact.append(text).push_back('\n');
  return exact;
}

}  // namespace

LogEntry::LogEntry(std::string text) : text_(with_line_feed(std::move(text))) {}

LogEntry::~LogEntry() {
  if (!dropped_.load(std::memory_order_relaxed)) return;
  dropped_bytes.fetch_sub(text_.size(), std::memory_order_relaxed);
  if (report_) (*report_)(text_.size(), false);
}

void LogEntry::mark_dropped(std::shared_ptr<const DroppedTextReport> report) const noexcept {
  dropped_bytes.fetch_add(text_.size(), std::memory_order_relaxed);
  report_ = std::move(report);
  if (report_) (*report_)(text_.size(), true);
  // The release of the ring's reference, which follows, publishes it to whichever holder is last.
  dropped_.store(true, std::memory_order_relaxed);
}

LogSnapshot::LogSnapshot(std::vector<std::shared_ptr<const LogEntry>> entries) noexcept
    : entries_(std::move(entries)) {
  if (entries_.empty()) return;
  size_ = entries_.size() - 1;  // the separators
  for (const auto& entry : entries_) size_ += entry->text().size();
}

std::size_t LogSnapshot::piece_count() const noexcept {
  return entries_.empty() ? 0 : 2 * entries_.size() - 1;
}

std::string_view LogSnapshot::piece(std::size_t index) const noexcept {
  // Entries at even indexes, one LF between each two.
  return index % 2 == 0 ? entries_[index / 2]->text() : std::string_view("\n");
}

LogRing::LogRing() { entries_.reserve(LOG_RING_CAPACITY); }

void LogRing::append(std::string text) {
  auto entry = std::make_shared<const LogEntry>(std::move(text));
  std::shared_ptr<const LogEntry> displaced;  // freed after the lock is released
  {
    const std::lock_guard lock(mutex_);
    // Holds only entries that are still in the ring: dropping it frees none of them.
    current_.reset();
    if (entries_.size() < LOG_RING_CAPACITY) {
      entries_.push_back(std::move(entry));
    } else {
      displaced = std::exchange(entries_[oldest_], std::move(entry));
      oldest_ = (oldest_ + 1) % LOG_RING_CAPACITY;
      // Other holders are snapshots; new ones appear only under this lock.
      if (displaced.use_count() > 1) displaced->mark_dropped(report_);
    }
  }
}

std::shared_ptr<const LogSnapshot> LogRing::snapshot() const {
  const std::lock_guard lock(mutex_);
  if (!current_) {
    std::vector<std::shared_ptr<const LogEntry>> ordered;
    ordered.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
      ordered.push_back(entries_[(oldest_ + i) % entries_.size()]);
    current_ = std::make_shared<const LogSnapshot>(std::move(ordered));
  }
  return current_;
}

void LogRing::report_dropped_text(DroppedTextReport report) {
  auto shared = report ? std::make_shared<const DroppedTextReport>(std::move(report)) : nullptr;
  const std::lock_guard lock(mutex_);
  report_ = std::move(shared);
}

LogRing& log_ring() {
  // Never destroyed: detached output readers may still append while the process exits.
  static LogRing* const ring = new LogRing();
  return *ring;
}

void append_log(std::string text) { log_ring().append(std::move(text)); }

std::size_t dropped_log_bytes() noexcept { return dropped_bytes.load(std::memory_order_relaxed); }

}  // namespace morvane::hub
