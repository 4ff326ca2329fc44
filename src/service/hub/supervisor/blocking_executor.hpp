#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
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

#include "platform/cross_thread_post.hpp"

namespace morvane::hub {

/// Runs handler work that blocks (hashing, waiting for a process) off the I/O threads.
/// Threads are made on demand up to a bound and then reused, so an idle service holds none.
class BlockingExecutor {
 public:
  /// Most threads of the executor for the blocking work other than hashing.
  static constexpr std::size_t DEFAULT_MAX_THREADS = 16;

  /// Starts a detached thread that runs `body`; false when no thread could be made.
  using ThreadStarter = std::function<bool(std::move_only_function<void()> body)>;

  /// At most `max_threads` jobs run at once; further jobs wait their turn in order.
  explicit BlockingExecutor(std::size_t max_threads = DEFAULT_MAX_THREADS,
                            ThreadStarter start_thread = start_std_thread);
  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;
  /// Waits for the jobs that run to end; the queued ones complete with an exception.
  ~BlockingExecutor();

  /// Runs `work` on a blocking thread; the caller resumes on its own executor with the result, or
  /// with the exception `work` threw or that kept it from running (no thread could be made).
  /// Not a coroutine itself: GCC 12 destroys a capturing lambda made inside a co_await expression
  /// twice (GCC bug 100611).
  template <class Work>
  auto run(Work work) {
    using Result = std::invoke_result_t<Work&>;
    static_assert(std::is_default_constructible_v<Result>);
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        [this](auto handler, Work work) {
          auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
          submit([work = std::move(work), handler = std::move(handler),
                  guard = std::move(guard)](std::exception_ptr refused) mutable {
            std::exception_ptr failure = refused;
            Result result{};
            if (!failure) {
              try {
                result = work();
              } catch (...) {
                failure = std::current_exception();
              }
            }
            auto executor = guard.get_executor();
            guard.reset();
            // Posted, never run inline: a refusal happens while the caller is still initiating.
            platform::post_across_threads(
                executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                  std::move(handler)(failure, std::move(result));
                });
          });
        },
        asio::use_awaitable, std::move(work));
  }

  /// The default ThreadStarter: a detached std::thread.
  static bool start_std_thread(std::move_only_function<void()> body) noexcept;

 private:
  /// Runs queued work when given no exception, or completes it with the exception that refused it.
  using Job = std::move_only_function<void(std::exception_ptr refused)>;

  void submit(Job job);
  void worker_loop();
  /// Completes each of `jobs` with a system_error saying `reason`.
  static void refuse(std::deque<Job>& jobs, const char* reason);

  const std::size_t max_threads_;
  const ThreadStarter start_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;  // a worker left its loop
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;  // workers that exist or are being started
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace morvane::hub
