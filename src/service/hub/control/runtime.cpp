#include "service/hub/control/runtime.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

#include "platform/thread_name.hpp"

namespace morvane::hub {

namespace {

/// What tools that list the service's threads call the workers of the contexts after the first.
constexpr const char* IO_WORKER_THREAD_NAME = "io-worker";

}  // namespace

Runtime::Runtime() {
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    // One thread per context: the context can skip the locking a shared one needs.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  try {
    for (unsigned i = 1; i < count; ++i)
      workers_.emplace_back([context = contexts_[i].get()] {
        platform::name_current_thread(IO_WORKER_THREAD_NAME);
        context->run();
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
  first.run();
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
    asio::post(*context, [answers] {
      const std::lock_guard lock(answers->mutex);
      ++answers->count;
      answers->changed.notify_one();
    });
  }
  std::unique_lock lock(answers->mutex);
  return answers->changed.wait_for(lock, timeout, [&] { return answers->count == contexts_.size(); });
}

}  // namespace morvane::hub
