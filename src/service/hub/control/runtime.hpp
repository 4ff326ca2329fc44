#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace morvane::hub {

/// The service's async runtime: one I/O context per hardware thread, each run by its own thread,
/// so a connection's work never hops between threads. Connections are spread over them in turn.
class Runtime {
 public:
  /// Creates the contexts and starts all workers but the one `block_on` lends; throws if a thread
  /// cannot be created.
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Stops every context and joins the workers.
  ~Runtime();

  /// Runs `task` on the first context, with the calling thread as that context's worker, until the
  /// task completes.
  void block_on(asio::awaitable<void> task);

  /// The executor for the next accepted connection: the contexts in turn.
  asio::any_io_executor next_executor() noexcept;

  /// Posts a probe to every context and waits until each has run it: false if one has not within
  /// `timeout`. Blocks, so never call it from one of the runtime's own threads.
  bool contexts_respond(std::chrono::milliseconds timeout);

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> next_context_{0};
};

}  // namespace morvane::hub
