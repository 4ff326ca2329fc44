#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/accepted_connection.hpp"
#include "http/http2_session.hpp"
#include "http/idle_watch.hpp"
#include "http/memory_budget.hpp"
#include "http/message.hpp"
#include "http/paged_buffer.hpp"
#include "http/protocol_connection.hpp"

namespace morvane::http {

/// An HTTP/2 connection: one reader loop, one writer at a time, all on the connection's executor,
/// which runs on one thread. Requests that the handler decides at once are answered while their
/// bytes are received; each other one gets a task, which keeps the connection alive until it ends.
/// When the connection ends, every waiting task is woken. What its streams store counts against
/// the budget through a holder per stream, owned here. Once the peer leaves it idle, the reader loop
/// ends and a readiness wait alone holds the connection: it starts the loop again when the peer
/// speaks.
class Http2Connection final : public ProtocolConnection,
                              private Http2Session::StreamMemory,
                              public std::enable_shared_from_this<Http2Connection> {
 public:
  /// Serves `accepted`, whose budget counts what the connection and its streams hold.
  Http2Connection(std::unique_ptr<AcceptedConnection> accepted, RequestHandler handler);

  /// Serves until the connection ends or waits idle; a wait goes on by itself.
  asio::awaitable<void> run(std::string_view first_bytes) override;
  /// Ends the connection: the socket closes and every stream task still waiting is woken.
  void close() override;
  /// An idle connection is told why with a GOAWAY first; a busy one closes at once.
  void evict(Eviction why) override;

 private:
  /// One stream's claim on the budget, made when it first stores or sends bytes that count.
  struct StreamClaim {
    Http2Session::Stream* stream;
    std::unique_ptr<BudgetHolder> holder;
    std::size_t withheld = 0;  // stored body bytes whose flow-control credit waits for room
  };

  void body_stored(Http2Session::Stream& stream, std::size_t size, std::size_t grown) override;
  void body_dropped(Http2Session::Stream& stream) override;
  void reply_read(Http2Session::Stream& stream) override;
  void stream_done(Http2Session::Stream& stream) override;
  /// The claim of `stream`, made on first use.
  StreamClaim& claim(Http2Session::Stream& stream);
  StreamClaim* find_claim(const Http2Session::Stream& stream);
  /// Counts a reply about to be queued on `stream`: an owned body beyond the share, shared text.
  void count_reply(Http2Session::Stream& stream, const Response& response);
  /// The pressure rule closes `stream`: it is reset and its body given back.
  void evict_stream(Http2Session::Stream& stream);
  /// How a read of the reader loop ended.
  enum class Read { more, ended, waiting };

  /// Counts what the connection holds now (nghttp2's bytes, the read buffer, the output), once
  /// its change is worth the budget's lock (always when `exactly`).
  void settle_held_bytes(bool exactly);
  /// Returns the flow-control credit withheld while the budget was spent.
  void return_credit();
  /// The reader loop: reads and answers until the connection ends, or until it waits idle.
  asio::awaitable<void> serve();
  /// Reads what the peer sends next into the session, through the read buffer while the peer keeps
  /// the connection busy. Once the watch finds it idle (or the buffer is not taken), the buffers go
  /// back and what has arrived is read without them; with nothing there, the connection waits for
  /// readiness (`waiting`): the loop ends, and the wait starts it again.
  asio::awaitable<Read> read_more();
  /// Gives the buffers back, then take_arrived().
  Read read_or_wait();
  /// Reads what has arrived without a buffer of the connection's and takes it in, or, with nothing
  /// there, starts the idle wait.
  Read take_arrived();
  /// Takes in what the peer sent; from now on the connection is busy.
  void take_in(std::string_view bytes);
  /// Lets go of what an idle connection does not need; once per idle wait.
  void give_back();
  /// Waits for the peer with no coroutine: only the wait holds the connection.
  void wait_idle();
  /// The idle wait saw the socket readable: takes in what arrived and starts the reader loop again,
  /// or ends the connection at the end of the stream.
  void woken() noexcept;
  /// Ends the connection once the writer, if one is busy, has sent what it has.
  void finish();
  /// Decides a request whose head has arrived: answers it now or starts its task.
  void on_request(Http2Session::Stream& stream);
  /// Counts a stream task as waiting for the service, not for its peer, until end_serving.
  void begin_serving(Http2Session::Stream& stream);
  void end_serving(Http2Session::Stream& stream);
  /// Runs a stream's task; `serving` when it is counted in serving_tasks_ (from the start, or once
  /// it has read its body).
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self,
                                            Http2Session::Stream& stream, Serve serve, bool serving);
  /// Sends soon, after the other stream tasks that are ready now: their replies share one write.
  void schedule_flush();
  asio::awaitable<void> scheduled_flush();
  /// Sends what the session has ready; a second caller leaves it to the one already writing.
  asio::awaitable<void> flush();

  std::unique_ptr<AcceptedConnection> accepted_;
  asio::ip::tcp::socket& socket_;
  BudgetHolder& holder_;
  RequestHandler handler_;
  std::vector<StreamClaim> claims_;  // before the session, which may still report while it goes
  Http2Session session_;
  std::string output_;  // reused for every write while the connection is busy
  PagedBuffer buffer_;  // the room of reads while the peer keeps the connection busy
  IdleWatch watch_;
  bool healthy_ = true;  // false after a connection error: the loop sends the GOAWAY and ends
  bool given_back_ = false;
  bool asked_ = false;  // the peer has opened a stream: busy reads take the buffer from now on
  bool writing_ = false;
  bool more_ = false;
  bool flush_scheduled_ = false;
  bool close_when_written_ = false;
  bool closed_ = false;
  std::size_t held_charged_ = 0;   // what the connection's own bytes count for now
  std::size_t serving_tasks_ = 0;  // stream tasks waiting for the service, not for their peer
};

}  // namespace morvane::http
