#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace morvane::platform {

/// Longest that work posted to an I/O context from another thread waits when the context's wake-up
/// is lost: Asio ignores a failed wake-up of a sleeping context (epoll_ctl on the reactor's
/// interrupter on POSIX, PostQueuedCompletionStatus on Windows), which leaves the work queued
/// until something else wakes the context.
inline constexpr std::chrono::milliseconds LOST_WAKE_UP_BOUND{100};

/// The timer of one I/O context that wakes it once per LOST_WAKE_UP_BOUND while work posted to it
/// from other threads is outstanding, and never while none is: an idle context sleeps.
class CrossThreadWake : public asio::execution_context::service {
 public:
  using key_type = CrossThreadWake;
  /// The service's key in its context's registry.
  inline static asio::execution_context::id id;

  /// For `context`; its timer is made by the first call of `prepare` or `started`.
  explicit CrossThreadWake(asio::execution_context& context);

  /// Makes the timer on `executor`, of this service's context, unless it is made already; its
  /// first timer makes the context's reactor too. Throws if it cannot.
  void prepare(const asio::any_io_executor& executor);
  /// One more post in flight to `executor`, from any thread; the first arms the timer. Throws if
  /// it cannot, and then counts nothing.
  void started(const asio::any_io_executor& executor);
  /// One post fewer, run or dropped; the last disarms the timer.
  void finished() noexcept;

 private:
  void shutdown() override;
  /// Sets the timer off; with mutex_ held.
  void arm();
  void on_timer(const asio::error_code& error);

  std::mutex mutex_;  // guards what follows: the posting threads arm the timer too
  std::size_t in_flight_ = 0;
  bool shut_down_ = false;
  std::optional<asio::steady_timer> timer_;
};

/// One post counted by its context's CrossThreadWake until the posted work runs or is dropped.
class PostInFlight {
 public:
  PostInFlight(CrossThreadWake& wake, const asio::any_io_executor& executor) : wake_(&wake) {
    wake.started(executor);
  }
  PostInFlight(PostInFlight&& other) noexcept : wake_(std::exchange(other.wake_, nullptr)) {}
  PostInFlight(const PostInFlight&) = delete;
  PostInFlight& operator=(const PostInFlight&) = delete;
  PostInFlight& operator=(PostInFlight&&) = delete;
  ~PostInFlight() { end(); }

  /// The post has arrived: it no longer needs the timer.
  void end() noexcept {
    if (wake_ != nullptr) std::exchange(wake_, nullptr)->finished();
  }

 private:
  CrossThreadWake* wake_;
};

/// Whether the calling thread runs `executor`'s context now, where a post is seen without a
/// wake-up; false where that cannot be told (an executor of another kind), which only costs the
/// timer.
template <class Executor>
bool runs_on_this_thread(const Executor& executor) noexcept {
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    const auto* context_executor = executor.template target<asio::io_context::executor_type>();
    return context_executor != nullptr && context_executor->running_in_this_thread();
  } else if constexpr (requires { executor.running_in_this_thread(); }) {
    return executor.running_in_this_thread();
  } else {
    return false;
  }
}

/// Posts `handler` to `executor` from any thread: the way every piece of work reaches an I/O context
/// from a thread that may not be the one that runs it, so that a lost wake-up delays it by
/// LOST_WAKE_UP_BOUND at most, while an idle context is never woken.
template <class Executor, class Handler>
void post_across_threads(const Executor& executor, Handler handler) {
  if (runs_on_this_thread(executor)) {
    asio::post(executor, std::move(handler));
    return;
  }
  auto& wake = asio::use_service<CrossThreadWake>(asio::query(executor, asio::execution::context));
  asio::post(executor, [in_flight = PostInFlight(wake, asio::any_io_executor(executor)),
                        handler = std::move(handler)]() mutable {
    in_flight.end();
    std::move(handler)();
  });
}

}  // namespace morvane::platform
