#include "platform/cross_thread_post.hpp"

namespace morvane::platform {

CrossThreadWake::CrossThreadWake(asio::execution_context& context) : service(context) {}

void CrossThreadWake::prepare(const asio::any_io_executor& executor) {
  const std::lock_guard lock(mutex_);
  if (!shut_down_ && !timer_) timer_.emplace(executor);
}

void CrossThreadWake::started(const asio::any_io_executor& executor) {
  const std::lock_guard lock(mutex_);
  if (!shut_down_) {
    if (!timer_) timer_.emplace(executor);
    // Counted only once armed: a post that could not arm the timer is not made.
    if (in_flight_ == 0) arm();
  }
  ++in_flight_;
}

void CrossThreadWake::finished() noexcept {
  const std::lock_guard lock(mutex_);
  if (--in_flight_ == 0 && !shut_down_) timer_->cancel();
}

void CrossThreadWake::shutdown() {
  // The timer goes now, while the timer service it was made with is still there: that service may
  // have been made after this one, and so be destroyed first. Posts dropped from here on find none.
  const std::lock_guard lock(mutex_);
  shut_down_ = true;
  timer_.reset();
}

void CrossThreadWake::arm() {
  // A timer wakes the context through the reactor's clock (a timerfd on POSIX, a waitable timer
  // on Windows), not through the wake-up that may have been lost.
  timer_->expires_after(LOST_WAKE_UP_BOUND);
  timer_->async_wait([this](const asio::error_code& error) { on_timer(error); });
}

void CrossThreadWake::on_timer(const asio::error_code& error) {
  if (error) return;  // cancelled: the posts it waited for have all arrived
  // Posts still counted have not run yet: the context keeps waking until they have.
  const std::lock_guard lock(mutex_);
  if (in_flight_ > 0 && !shut_down_) arm();
}

}  // namespace morvane::platform
