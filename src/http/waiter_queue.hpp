#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace morvane::http {

/// Wakes one waiting coroutine on its own executor, from any thread.
class Wakeup {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Wakeup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// Completes the wait of `wakeup` with `outcome` (the first outcome counts); callable from any thread.
  static void fire(const std::shared_ptr<Wakeup>& wakeup, bool outcome);
  /// Waits on the wake-up's executor until it fires, or until `deadline`; false at the deadline.
  static asio::awaitable<bool> wait(std::shared_ptr<Wakeup> wakeup, Clock::time_point deadline);

 private:
  const asio::any_io_executor executor_;
  asio::steady_timer* timer_ = nullptr;  // set on the executor while a wait is on
  std::optional<bool> outcome_;          // the executor's
};

/// Coroutines waiting in the order they began, each with a key that names it for its owner. Not
/// thread-safe: its owner locks around it.
class WaiterQueue {
 public:
  /// Queues a waiter named `key` whose wait runs on `executor`; the wake-up to wait for.
  std::shared_ptr<Wakeup> push(asio::any_io_executor executor, const void* key = nullptr);
  bool empty() const noexcept { return waiters_.empty(); }
  std::size_t size() const noexcept { return waiters_.size(); }
  /// The key of the first waiter; the queue is not empty.
  const void* front() const noexcept { return waiters_.front().key; }
  /// Takes out the first waiter: its wake-up, to fire.
  std::shared_ptr<Wakeup> pop_front();
  /// Takes out the waiter named `key`: its wake-up, or nullptr when it does not wait.
  std::shared_ptr<Wakeup> remove(const void* key);
  /// Takes out every waiter: their wake-ups, first first.
  std::vector<std::shared_ptr<Wakeup>> take_all();

 private:
  struct Waiter {
    const void* key;
    std::shared_ptr<Wakeup> wakeup;
  };
  std::deque<Waiter> waiters_;
};

}  // namespace morvane::http
