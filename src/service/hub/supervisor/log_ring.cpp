#include "service/hub/supervisor/log_ring.hpp"

#include <utility>

namespace morvane::hub {

LogRing::LogRing() { entries_.reserve(LOG_RING_CAPACITY); }

void LogRing::append(std::string text) {
  text.push_back('\n');
  std::string displaced;  // freed after the lock is released
  {
    const std::lock_guard lock(mutex_);
    if (entries_.size() < LOG_RING_CAPACITY) {
      entries_.push_back(std::move(text));
    } else {
      displaced = std::exchange(entries_[oldest_], std::move(text));
      oldest_ = (oldest_ + 1) % LOG_RING_CAPACITY;
    }
  }
}

std::string LogRing::snapshot_text() const {
  const std::lock_guard lock(mutex_);
  const std::size_t count = entries_.size();
  if (count == 0) {
    return {};
  }
  std::size_t size = count - 1;  // the separators
  for (const std::string& entry : entries_) {
    size += entry.size();
  }
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      text.push_back('\n');
    }
    text += entries_[(oldest_ + i) % count];
  }
  return text;
}

LogRing& log_ring() {
  // Never destroyed: detached output readers may still append while the process exits.
  static LogRing* const ring = new LogRing();
  return *ring;
}

void append_log(std::string text) { log_ring().append(std::move(text)); }

}  // namespace morvane::hub
