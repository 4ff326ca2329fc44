#include "service/hub/control/runtime.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/cross_thread_post.hpp"
#include "platform/fatal_error.hpp"
#include "platform/thread_name.hpp"
#include "service/hub/supervisor/diagnostic.hpp"

namespace morvane::hub {

namespace {

/// What tools that list the service's threads call the workers of the contexts after the first.
constexpr const char* IO_WORKER_THREAD_NAME = "io-worker";

/// Runs `context` until it is stopped. An exception that escapes a handler (memory refused where
/// no connection catches it) ends that handler's work alone, with one line, never the service.
void run_until_stopped(asio::io_context& context) noexcept {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& failure) {
      // No allocation here: the failure may have been a refusal of memory.
      std::array<char, 512> line{};
      std::snprintf(line.data(), line.size(), "error: a handler of an I/O thread failed: %s", failure.what());
      write_diagnostic_line(line.data());
    } catch (...) {
      write_diagnostic_line("error: a handler of an I/O thread failed");
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t contexts) {
  const std::size_t count = std::max<std::size_t>(1, contexts);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread per context: the context can skip the locking a shared one needs.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
    // Its timer makes the context's reactor now: made later, on the context's first socket, the
    // reactor could meet a failure to register its interrupter or its clock that Asio ignores.
    asio::use_service<platform::CrossThreadWake>(*contexts_.back()).prepare(contexts_.back()->get_executor());
  }
  try {
    for (std::size_t i = 1; i < count; ++i)
      workers_.emplace_back([context = contexts_[i].get()] {
        platform::name_current_thread(IO_WORKER_THREAD_NAME);
        run_until_stopped(*context);
      });
  } catch (...) {
    for (auto& context : contexts_) context->stop();
    for (auto& worker : workers_) worker.join();
    throw;
  }
}

Runtime::~Runtime() {
  work_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& worker : workers_) worker.join();
}

void Runtime::block_on(asio::awaitable<void> task) {
  asio::io_context& first = *contexts_.front();
  asio::co_spawn(first, std::move(task), [&first](std::exception_ptr) { first.stop(); });
  run_until_stopped(first);
}

asio::any_io_executor Runtime::next_executor() noexcept {
  const std::size_t index = next_context_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[index]->get_executor();
}

}  // namespace morvane::hub

namespace morvane::hub {

bool Runtime::contexts_respond(std::chrono::milliseconds timeout) {
  // Shared with the probes: one that runs after the wait gave up must find its state alive.
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  auto answers = std::make_shared<Answers>();
  for (auto& context : contexts_) {
    platform::post_across_threads(context->get_executor(), [answers, &context = *context] {
      // Through a timer as well: a context whose timers never fire stalls every deadline on it.
      auto timer = std::make_shared<asio::steady_timer>(context, asio::steady_timer::duration::zero());
      timer->async_wait([answers, timer](const asio::error_code&) {
        const std::lock_guard lock(answers->mutex);
        ++answers->count;
        answers->changed.notify_one();
      });
    });
  }
  std::unique_lock lock(answers->mutex);
  return answers->changed.wait_for(lock, timeout, [&] { return answers->count == contexts_.size(); });
}

asio::awaitable<void> Runtime::require_contexts_wake(std::chrono::milliseconds timeout) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, timeout](auto handler) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        try {
          std::thread([this, timeout, handler = std::move(handler), guard = std::move(guard)]() mutable {
            // The first round finds each context running; the second reaches each one in its wait,
            // where only the reactor's interrupter or its clock can wake it.
            if (!contexts_respond(timeout) || !contexts_respond(timeout))
              platform::fatal_error("an I/O context of the runtime does not run what is posted to it");
            auto executor = guard.get_executor();
            guard.reset();
            platform::post_across_threads(executor, std::move(handler));
          }).detach();
        } catch (const std::system_error& failure) {
          platform::fatal_error(std::string("cannot check the runtime's I/O contexts: ") + failure.what());
        }
      },
      asio::use_awaitable);
}

}  // namespace morvane::hub
