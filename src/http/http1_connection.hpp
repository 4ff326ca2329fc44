#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "http/accepted_connection.hpp"
#include "http/http1_reply.hpp"
#include "http/http1_session.hpp"
#include "http/idle_watch.hpp"
#include "http/memory_budget.hpp"
#include "http/message.hpp"
#include "http/protocol_connection.hpp"

namespace morvane::http {

/// An HTTP/1.x connection: reads into its Http1Session, serves one request at a time, writes the
/// replies. Routes that never block are answered without a task of their own.
class Http1Connection final : public ProtocolConnection {
 public:
  /// Serves `accepted`, whose claim on the budget counts what the connection holds.
  Http1Connection(std::unique_ptr<AcceptedConnection> accepted, RequestHandler handler);

  asio::awaitable<void> run(std::string_view first_bytes) override;
  void close() override;
  void evict(Eviction) override { close(); }

 private:
  class RequestBodyReader;

  /// Serves requests until the connection ends.
  asio::awaitable<void> serve_requests();
  /// The response of a deferred request, served while the peer is watched: a client that closes or
  /// fails meanwhile makes the request abandoned().
  asio::awaitable<Response> serve_watched(Deferred& deferred);
  /// Once the request's body is read, reads what the peer sends next into the session until the
  /// handler ends; marks `body` abandoned when the peer is gone.
  asio::awaitable<void> watch_peer(RequestBodyReader& body);
  /// Reads the peer's next requests into the session while a handler runs: true when the peer
  /// closed or failed, false once `body` stops the watch or a bound does.
  asio::awaitable<bool> read_while_served(const RequestBodyReader& body);
  /// What the connection holds for its peer, with the room of a read that keeps its buffer (`prompt`).
  std::size_t held_bytes(bool prompt) const noexcept;
  /// Reads more of the request into the session once the budget counts what the connection holds
  /// with the read's room: while the budget is spent, a connection that needs more than its share
  /// is not read. False when the connection ends.
  asio::awaitable<bool> read_more(bool prompt);
  /// Reads what the peer sends next into the session; false at the end of the stream or on an error.
  /// A read that the peer should answer soon (`prompt`) keeps its buffer while it waits, until the
  /// watch finds the connection idle; any other waits for readiness holding no buffer.
  asio::awaitable<bool> read_into_session(bool prompt);
  /// Writes what the socket did not take of a reply at once, then drops the rest of the body;
  /// false when the connection ends with this request.
  asio::awaitable<bool> finish_reply(Http1Reply unsent, bool keep_alive);
  /// Reads and drops the rest of the body after the reply, so that the next request can be read;
  /// false when the connection cannot go on after this request.
  asio::awaitable<bool> drop_rest_of_body();

  std::unique_ptr<AcceptedConnection> accepted_;
  asio::ip::tcp::socket& socket_;
  BudgetHolder& holder_;
  RequestHandler handler_;
  Http1Session session_;
  std::string output_;  // reused for every reply while the connection is busy
  IdleWatch watch_;
  bool prompt_ = false;  // a reply just went out, or a read filled its room: more should come soon
  /// The clock reading of the last read, or of the end of the work that followed it.
  MemoryBudget::Clock::time_point now_;
};

}  // namespace morvane::http
