#include "http/waiter_queue.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "platform/cross_thread_post.hpp"

namespace morvane::http {

void Wakeup::fire(const std::shared_ptr<Wakeup>& wakeup, bool outcome) {
  platform::post_across_threads(wakeup->executor_, [wakeup, outcome] {
    if (!wakeup->outcome_) wakeup->outcome_ = outcome;
    if (wakeup->timer_ != nullptr) wakeup->timer_->cancel();
  });
}

asio::awaitable<bool> Wakeup::wait(std::shared_ptr<Wakeup> wakeup, Clock::time_point deadline) {
  // A wake-up fired before the wait began runs only once this coroutine is suspended: the executor
  // has one thread.
  asio::steady_timer timer(wakeup->executor_);
  wakeup->timer_ = &timer;
  asio::error_code error;
  while (!wakeup->outcome_ && Clock::now() < deadline) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
  wakeup->timer_ = nullptr;
  co_return wakeup->outcome_.value_or(false);
}

std::shared_ptr<Wakeup> WaiterQueue::push(asio::any_io_executor executor, const void* key) {
  auto wakeup = std::make_shared<Wakeup>(std::move(executor));
  waiters_.push_back({key, wakeup});
  return wakeup;
}

std::shared_ptr<Wakeup> WaiterQueue::pop_front() {
  auto wakeup = std::move(waiters_.front().wakeup);
  waiters_.pop_front();
  return wakeup;
}

std::shared_ptr<Wakeup> WaiterQueue::remove(const void* key) {
  const auto found =
      std::find_if(waiters_.begin(), waiters_.end(), [key](const Waiter& w) { return w.key == key; });
  if (found == waiters_.end()) return nullptr;
  auto wakeup = std::move(found->wakeup);
  waiters_.erase(found);
  return wakeup;
}

std::vector<std::shared_ptr<Wakeup>> WaiterQueue::take_all() {
  std::vector<std::shared_ptr<Wakeup>> all;
  all.reserve(waiters_.size());
  for (Waiter& waiter : waiters_) all.push_back(std::move(waiter.wakeup));
  waiters_.clear();
  return all;
}

}  // namespace morvane::http
