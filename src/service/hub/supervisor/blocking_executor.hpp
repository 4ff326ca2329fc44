#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace morvane::hub {

/// Runs handler work that blocks (hashing, waiting for a process) off the I/O threads.
/// Threads are made on demand up to a bound and then reused, so an idle service holds none.
class BlockingExecutor {
 public:
  /// Most threads that run blocking work at once; further work waits for a free one.
  static constexpr std::size_t MAX_THREADS = 16;

  BlockingExecutor() = default;
  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;
  /// Threads are detached: the process ends without an orderly stop, and work may be running.
  ~BlockingExecutor() = default;

  /// Runs `work` on a blocking thread; the caller resumes on its own executor with the result.
  /// Not a coroutine itself, so `work` is never a coroutine parameter (GCC 12 mishandles those).
  template <class Work>
  auto run(Work work) {
    using Result = std::invoke_result_t<Work&>;
    static_assert(std::is_default_constructible_v<Result>);
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        [this](auto handler, Work work) {
          auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
          submit([work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
            std::exception_ptr failure;
            Result result{};
            try {
              result = work();
            } catch (...) {
              failure = std::current_exception();
            }
            auto executor = guard.get_executor();
            guard.reset();
            asio::dispatch(executor,
                           [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                             std::move(handler)(failure, std::move(result));
                           });
          });
        },
        asio::use_awaitable, std::move(work));
  }

 private:
  void submit(std::move_only_function<void()> job);
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace morvane::hub
