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
#include <optional>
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

  /// Runs `work` on a blocking thread and resumes the caller on its own executor with the result.
  template <class Work>
  asio::awaitable<std::invoke_result_t<Work&>> run(Work work) {
    using Result = std::invoke_result_t<Work&>;
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                 void(std::exception_ptr, std::optional<Result>)>(
        [this](auto handler, Work work) {
          auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
          submit([work = std::move(work), handler = std::move(handler),
                  guard = std::move(guard)]() mutable {
            std::exception_ptr failure;
            std::optional<Result> result;
            try {
              result.emplace(work());
            } catch (...) {
              failure = std::current_exception();
            }
            auto executor = guard.get_executor();
            asio::dispatch(executor, [handler = std::move(handler), failure,
                                      result = std::move(result)]() mutable {
              std::move(handler)(failure, std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(work));
    co_return std::move(*outcome);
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
