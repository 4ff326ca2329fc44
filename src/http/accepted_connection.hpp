#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>

#include "http/memory_budget.hpp"

namespace morvane::http {

class ProtocolConnection;

/// What a connection costs from its accept on, beside what it counts itself: its socket and reactor
/// state, this record and the wait for its first bytes. A silent connection holds 970-1,050 bytes
/// of resident memory (bench/ceiling.sh, idle scenario).
inline constexpr std::size_t CONNECTION_COST_BYTES = 1024;
/// What a connection costs more once it has spoken and a protocol connection serves it (that
/// object, its parser, coroutine frames and idle watch): one with half a request line holds
/// 3,260-4,400 bytes in all.
inline constexpr std::size_t SERVED_CONNECTION_COST_BYTES = 2048;

/// One accepted connection from its accept to its close: the socket, its claim on the budget, and
/// the close, which the pressure rule's close of the claim runs too. Made once and never moved, so
/// that the close reaches the socket wherever the connection is in its life.
class AcceptedConnection {
 public:
  /// Registers `socket` with `budget` as an idle connection; call on the socket's executor.
  AcceptedConnection(asio::ip::tcp::socket socket, MemoryBudget& budget);
  AcceptedConnection(const AcceptedConnection&) = delete;
  AcceptedConnection& operator=(const AcceptedConnection&) = delete;

  asio::ip::tcp::socket& socket() noexcept { return socket_; }
  BudgetHolder& holder() noexcept { return holder_; }
  MemoryBudget& budget() const noexcept { return holder_.budget(); }
  /// Closes the socket at once: whatever waits on it ends with an error.
  void close();
  /// From now on a close by the pressure rule goes to `protocol`, which owns this record and ends
  /// the connection in its own way.
  void serve_with(ProtocolConnection& protocol) noexcept { protocol_ = &protocol; }
  /// Keeps `kept` until this record goes, once the connection has ended however it ended: an idle
  /// connection may wait with no task of its own, so no task's end can tell.
  void keep_until_gone(std::shared_ptr<void> kept) noexcept { kept_ = std::move(kept); }

 private:
  std::shared_ptr<void> kept_;  // first, so that it goes last, after the socket and the claim
  asio::ip::tcp::socket socket_;
  ProtocolConnection* protocol_ = nullptr;
  BudgetHolder holder_;
};

}  // namespace morvane::http
