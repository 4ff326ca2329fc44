#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

  /// The accept loop: runs until the listener is closed, whatever fails meanwhile. Run it once, on
  /// the listener's executor.
  asio::awaitable<void> run();

 private:
  /// Waits for connections and takes a batch of them; the failure of the listener, if any. A
  /// failure of one connection only closes its socket.
  asio::awaitable<asio::error_code> accept_round();
  /// Accepts what is pending, up to a batch, into `batch_`; the failure of the listener, if any.
  asio::error_code accept_batch() noexcept;
  /// Sets the options of an accepted socket and reads its address; false (and closed) on failure.
  static bool ready_to_serve(asio::ip::tcp::socket& socket) noexcept;
  /// Starts serving `socket` once its client has spoken; a failure closes it.
  void hand_over(asio::ip::tcp::socket socket) noexcept;
  /// Waits out a failure of the listener: shorter when closing idle connections frees descriptors.
  asio::awaitable<void> pause_after(asio::error_code error);

  asio::ip::tcp::acceptor listener_;
  RequestHandler handler_;
  ConnectionExecutors executors_;
  MemoryBudget& budget_;
  ServerOptions options_;
  std::vector<asio::ip::tcp::socket> batch_;  // reused by every round
};

}  // namespace morvane::http
