#include "service/hub/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>

namespace morvane::hub {

namespace {

/// The running runtime's contexts, read by the accept loop; set once before serving starts.
std::atomic<std::vector<std::unique_ptr<asio::io_context>>*> running_contexts{nullptr};
std::atomic<std::size_t> next_context{0};

}  // namespace

Runtime::Runtime() {
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    // One thread per context: the context can skip the locking a shared one needs.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  try {
    for (unsigned i = 1; i < count; ++i) workers_.emplace_back([context = contexts_[i].get()] { context->run(); });
  } catch (...) {
    for (auto& context : contexts_) context->stop();
    for (auto& worker : workers_) worker.join();
    throw;
  }
  running_contexts.store(&contexts_);
}

Runtime::~Runtime() {
  running_contexts.store(nullptr);
  work_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& worker : workers_) worker.join();
}

void Runtime::block_on(asio::awaitable<void> task) {
  asio::io_context& first = *contexts_.front();
  asio::co_spawn(first, std::move(task), [&first](std::exception_ptr) { first.stop(); });
  first.run();
}

asio::any_io_executor next_connection_executor(const asio::any_io_executor& fallback) {
  auto* contexts = running_contexts.load();
  if (contexts == nullptr) return asio::make_strand(fallback);
  const std::size_t index = next_context.fetch_add(1, std::memory_order_relaxed) % contexts->size();
  return (*contexts)[index]->get_executor();
}

}  // namespace morvane::hub
