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

/// I/O contexts the service runs, whatever the number of cores. One thread serves one desktop
/// program with room to spare (about 190,000 HTTP/1.1 and 480,000 h2c pings a second) at the least
/// CPU per request: under load it finds the next request ready instead of sleeping, so it switches
/// context once per several hundred requests where eight contexts switch every other request. On
/// 8 cores it spends a third (HTTP/1.1) to a half (h2c) of the CPU per ping of eight contexts, on
/// 2 cores 0.87 to 0.9 times that of two. More threads would not shield the desktop program from
/// hostile local clients, whose connections are spread over every context alike (their p99 under
/// the ceiling attacks is the same for 1 to 8 contexts); the memory budget bounds those clients,
/// and one context bounds the CPU they can make this privileged process burn on I/O to one core.
/// Blocking work (hashing, waiting for processes) has threads of its own, so no disk holds the
/// context. Each further context costs a thread, about 45 KiB of private memory, and on Windows a
/// timer thread (about 1 MiB each under Wine).
inline constexpr std::size_t IO_CONTEXTS = 1;

/// The service's async runtime: I/O contexts each run by a thread of its own, so a connection's
/// work never hops between threads. Connections are spread over them in turn.
class Runtime {
 public:
  /// Creates `contexts` contexts (at least one), each with its reactor (made now, not on a
  /// context's first socket) and the timer that backs up its wake-ups (platform::CrossThreadWake),
  /// and starts all workers but the one `block_on` lends; throws if a thread cannot be created.
  explicit Runtime(std::size_t contexts = IO_CONTEXTS);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Stops every context and joins the workers.
  ~Runtime();

  /// Runs `task` on the first context, with the calling thread as that context's worker, until the
  /// task completes.
  void block_on(asio::awaitable<void> task);

  /// The executor for the next accepted connection: the contexts in turn.
  asio::any_io_executor next_executor() noexcept;

  /// Posts a probe to every context and waits until each has run it and, through it, a timer: false
  /// if one has not within `timeout`. Blocks, so never call it from one of the runtime's own threads.
  bool contexts_respond(std::chrono::milliseconds timeout);

  /// Shows from a thread of its own that every context, the caller's too, runs what is posted to it
  /// while it waits and fires its timers (contexts_respond). A context that does not respond within `timeout`
  /// is a fatal error. Await it once, from a task on the runtime, before the service reports itself ready.
  asio::awaitable<void> require_contexts_wake(std::chrono::milliseconds timeout);

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> next_context_{0};
};

}  // namespace morvane::hub
