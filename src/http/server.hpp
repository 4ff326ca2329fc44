#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/memory_budget.hpp"
#include "http/message.hpp"

namespace morvane::http {

/// Hands out the executor that serves the next accepted connection.
using ConnectionExecutors = std::function<asio::any_io_executor()>;

/// What the server tells its host about the accept loop.
struct ServerOptions {
  /// Called once, on the accept loop's thread, before the first wait for a connection.
  std::function<void()> on_listening;
  /// Advanced each time the accept loop goes round; null: not counted.
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;
  /// The loop goes round at least this often while no connection arrives; zero: only when one does.
  std::chrono::milliseconds heartbeat_interval{0};
};

/// Accepts connections on a bound listener and serves each with one request handler, on the
/// executor that `executors` gives it; what the connections hold counts against one budget.
class Server {
 public:
  /// `listener` is bound and listening; `budget` outlives the server and its connections.
  Server(asio::ip::tcp::acceptor listener, RequestHandler handler, ConnectionExecutors executors,
         MemoryBudget& budget, ServerOptions options = {});

  /// The accept loop: runs until the listener is closed. Run it once, on the listener's executor.
  asio::awaitable<void> run();

 private:
  /// Starts serving `socket` once its client has spoken.
  void hand_over(asio::ip::tcp::socket socket);
  /// Waits out a failure of the listener: shorter when closing idle connections frees descriptors.
  asio::awaitable<void> pause_after(asio::error_code error);

  asio::ip::tcp::acceptor listener_;
  RequestHandler handler_;
  ConnectionExecutors executors_;
  MemoryBudget& budget_;
  ServerOptions options_;
  std::shared_ptr<std::atomic<std::size_t>> open_connections_;
};

}  // namespace morvane::http
