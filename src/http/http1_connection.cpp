#include "http/http1_connection.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "http/http1_reply.hpp"
#include "http/limits.hpp"
#include "http/socket_io.hpp"

namespace morvane::http {

namespace {

using asio::ip::tcp;

/// Text of a body read failure when the peer goes away before the body ends.
constexpr std::string_view BODY_CLOSED_TEXT = "connection closed before message completed";

}  // namespace

/// The body of the request being served, read on demand from the socket.
class Http1Connection::RequestBodyReader final : public BodyReader {
 public:
  explicit RequestBodyReader(Http1Connection& connection)
      : connection_(connection), socket_(connection.socket_), session_(connection.session_) {}

  bool abandoned() const noexcept override { return abandoned_; }
  /// Marks the request as one whose client has gone.
  void abandon() noexcept { abandoned_ = true; }
  /// Whether the watch of the peer is to end.
  bool stopping() const noexcept { return stopping_; }

  asio::awaitable<BodyResult> read_all(std::size_t limit) override {
    connection_.holder_.set_serving(false);  // the body is the peer's to send
    BodyResult result = co_await read_body(limit);
    connection_.holder_.set_serving(true);
    if (result.status == BodyResult::Status::ok) start_watch();
    co_return result;
  }

  /// Ends the watch of the peer, if one runs, and waits until it has ended.
  asio::awaitable<void> stop_watch() {
    if (!watching_) co_return;
    stopping_ = true;
    asio::error_code ignored;  // ends the watch's wait; the socket may be closed already
    socket_.cancel(ignored);
    asio::steady_timer ended(socket_.get_executor(), asio::steady_timer::time_point::max());
    watch_ended_ = &ended;
    while (watching_) co_await ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    watch_ended_ = nullptr;
  }

 private:
  /// Watches the peer while the handler goes on, now that the bytes that arrive are no longer
  /// the body's. A watch costs nothing while a body is still being read.
  void start_watch() {
    watching_ = true;
    asio::co_spawn(socket_.get_executor(), connection_.watch_peer(*this), [this](const std::exception_ptr&) {
      watching_ = false;  // a failed watch leaves the request unwatched
      if (watch_ended_ != nullptr) watch_ended_->cancel();
    });
  }

  asio::awaitable<BodyResult> read_body(std::size_t limit) {
    if (const auto length = session_.content_length(); length && *length > limit) {
      co_return give_up(BodyResult::Status::too_large, {});  // the rest would have to be skipped
    }
    if (session_.continue_needed()) {
      session_.note_continue_sent();
      const bool written = co_await write_all(socket_, Http1Session::continue_response());
      if (!written) co_return give_up(BodyResult::Status::failed, std::string(BODY_CLOSED_TEXT));
    }
    session_.set_body_mode(Http1Session::BodyMode::store);
    for (;;) {
      if (session_.body().size() > limit) co_return give_up(BodyResult::Status::too_large, {});
      if (session_.body_complete()) co_return BodyResult{BodyResult::Status::ok, std::move(session_.body())};
      const Http1Session::Event event = session_.next();
      if (event == Http1Session::Event::failed)
        co_return give_up(BodyResult::Status::failed, std::string(session_.error_text()));
      if (event == Http1Session::Event::need_more) {
        const bool more = co_await connection_.read_more(true);
        if (!more) co_return give_up(BodyResult::Status::failed, std::string(BODY_CLOSED_TEXT));
        // A body that arrives moves the connection; a head does not.
        connection_.holder_.note_progress(connection_.now_);
      }
    }
  }

  /// A failed read: the connection ends after this request.
  BodyResult give_up(BodyResult::Status status, std::string text) {
    session_.give_up_body();
    return BodyResult{status, std::move(text)};
  }

  Http1Connection& connection_;
  tcp::socket& socket_;
  Http1Session& session_;
  bool watching_ = false;
  bool stopping_ = false;
  asio::steady_timer* watch_ended_ = nullptr;  // set while stop_watch waits
  std::atomic<bool> abandoned_ = false;        // read from the threads that run the handler's work
};

namespace {

/// A reply after the socket took what it could at once.
struct StartedReply {
  /// What the socket did not take yet.
  Http1Reply unsent;
  /// The peer is gone: nothing more is written.
  bool peer_gone = false;
  /// Whether the connection goes on after this request.
  bool keep_alive = false;
};

/// Encodes the reply of the current request into `output` and writes what the socket takes now;
/// a shared body is written from its pieces after `output`. Body bytes that have already arrived
/// are parsed first: malformed ones get the parse failure's reply in place of the handler's, and
/// the connection ends.
StartedReply start_reply(tcp::socket& socket, Http1Session& session, Response& response, std::string& output,
                         MemoryBudget::Clock::time_point now) {
  StartedReply started;
  if (session.settle_buffered_body()) {
    started.keep_alive = session.keep_alive() && session.can_finish();
    session.encode_response(response, started.keep_alive, output, now);
    OutgoingBody shared;
    if (session.shared_body_follows(response)) shared = OutgoingBody(std::move(response.body));
    started.unsent = Http1Reply(output, std::move(shared));
  } else {
    output = session.error_response();
    started.unsent = Http1Reply(output);
  }
  started.peer_gone = !send_now(socket, started.unsent);
  return started;
}

/// Whether the request is done once its reply was started: the peer is gone, or the whole reply
/// is written and no body is left to read (or the connection ends after it).
bool reply_done(const StartedReply& started, const Http1Session& session) noexcept {
  if (started.peer_gone) return true;
  return started.unsent.done() && (!started.keep_alive || session.body_complete());
}

}  // namespace

Http1Connection::Http1Connection(std::unique_ptr<AcceptedConnection> accepted, RequestHandler handler)
    : accepted_(std::move(accepted)),
      socket_(accepted_->socket()),
      holder_(accepted_->holder()),
      handler_(std::move(handler)) {
  accepted_->serve_with(*this);
}

asio::awaitable<void> Http1Connection::run(std::string_view first_bytes) {
  asio::error_code error;
  socket_.non_blocking(true, error);
  if (!error) {
    now_ = holder_.now();
    session_.receive(first_bytes);
    co_await serve_requests();
  }
  co_await linger_close(socket_);
}

void Http1Connection::close() { accepted_->close(); }

asio::awaitable<void> Http1Connection::serve_requests() {
  for (;;) {
    const Http1Session::Event event = session_.next();
    if (event == Http1Session::Event::failed) {
      co_await write_all(socket_, session_.error_response());
      co_return;
    }
    bool go_on = true;
    if (event == Http1Session::Event::head_complete) {
      // Routes that never block are answered here, with no task of their own; a reply that the
      // socket takes at once then leaves nothing to wait for.
      Decision decision = handler_.decide(session_.request());
      if (auto* deferred = std::get_if<Deferred>(&decision)) {
        Response response = co_await serve_watched(*deferred);
        decision = std::move(response);
        now_ = holder_.now();  // the work took its time
      }
      StartedReply started = start_reply(socket_, session_, std::get<Response>(decision), output_, now_);
      if (reply_done(started, session_)) {
        go_on = !started.peer_gone && started.keep_alive;
      } else {
        go_on = co_await finish_reply(std::move(started.unsent), started.keep_alive);
        now_ = holder_.now();  // and so did the peer's reading of a long reply
      }
      if (output_.capacity() > HTTP1_KEPT_OUTPUT_CAPACITY) std::string().swap(output_);
      // A connection moves when its requests are answered; bytes that arrive are not enough, or a
      // head sent a few bytes at a time would never look stalled.
      holder_.note_progress(now_);
      prompt_ = true;  // a client that keeps the connection usually sends its next request at once
    } else if (event == Http1Session::Event::need_more) {
      if (session_.between_requests()) holder_.set_idle(true, now_);
      go_on = co_await read_more(prompt_);
    }
    // message_complete: the end of a body already skipped.
    if (!go_on) co_return;
  }
}

asio::awaitable<Response> Http1Connection::serve_watched(Deferred& deferred) {
  RequestBodyReader body(*this);
  Response response;
  std::exception_ptr failure;
  holder_.set_serving(true);  // the connection waits for the service, not for its peer
  try {
    response = co_await deferred.serve(session_.request(), body);
  } catch (...) {
    failure = std::current_exception();
  }
  holder_.set_serving(false);
  // The watch uses the socket and the session: it ends before they are used again.
  co_await body.stop_watch();
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

asio::awaitable<void> Http1Connection::watch_peer(RequestBodyReader& body) {
  const bool gone = co_await read_while_served(body);  // not in the condition: GCC bug 106188
  if (gone) body.abandon();
}

asio::awaitable<bool> Http1Connection::read_while_served(const RequestBodyReader& body) {
  // Pipelined requests go into the session, within the head's bound and the budget, beside what
  // the request holds already (its body, with the handler): past either, it is left unwatched.
  const std::size_t held = holder_.held();
  std::size_t pipelined = 0;
  while (!body.stopping() && pipelined + READ_BUFFER_SIZE <= MAX_HEAD_SIZE &&
         holder_.try_resize_to(held + pipelined)) {
    const asio::error_code error = co_await wait_readable(socket_);
    if (body.stopping()) co_return false;
    if (error) co_return true;
    thread_local std::array<char, READ_BUFFER_SIZE> scratch;
    const std::optional<std::size_t> size = read_now(socket_, asio::buffer(scratch));
    // Only the end of the stream or an error is a client gone; more bytes are its next requests.
    if (!size) co_return true;
    session_.receive(std::string_view(scratch.data(), *size));
    pipelined += *size;
  }
  co_return false;
}

std::size_t Http1Connection::held_bytes(bool prompt) const noexcept {
  return session_.memory(prompt ? READ_BUFFER_SIZE : 0) + output_.capacity();
}

// No co_await in an if or switch condition: GCC 12 miscompiles the coroutine frame (GCC bug 106188).
asio::awaitable<bool> Http1Connection::read_more(bool prompt) {
  if (!holder_.follow(held_bytes(prompt))) {
    // The budget is spent: wait for it without the buffers, which the next read takes anew.
    session_.release_idle_memory();
    std::string().swap(output_);
    const bool granted = co_await holder_.resize_to(held_bytes(prompt));
    if (!granted) co_return false;
  }
  const bool received = co_await read_into_session(prompt);
  if (!received) co_return false;
  now_ = holder_.now();  // one reading for all that the bytes bring
  holder_.set_idle(false);
  co_return true;
}

asio::awaitable<bool> Http1Connection::read_into_session(bool prompt) {
  // Idle, or a request that came in parts: the wait holds no buffer, and what arrives is copied
  // into the session, so that a connection that sends a few bytes at a time holds only those.
  const std::optional<ReadBytes> read =
      co_await read_next(socket_, &watch_, prompt ? session_.prepare() : std::span<char>(), [this] {
        std::string().swap(output_);
        session_.release_idle_memory();
        holder_.try_resize_to(held_bytes(false));  // the buffers are gone, and so is their count
      });
  if (!read) co_return false;
  if (read->in_room) {
    session_.commit(read->bytes.size());
  } else {
    session_.receive(read->bytes);
  }
  prompt_ = read->filled;
  co_return true;
}

asio::awaitable<bool> Http1Connection::finish_reply(Http1Reply unsent, bool keep_alive) {
  if (!unsent.done()) {
    // What the peer leaves unread of the reply buffer is held for it; shared pieces are the ring's.
    const std::size_t held = unsent.encoded_left();
    holder_.charge(held);
    holder_.set_text_held(unsent.shared_size());
    const bool written = co_await send_rest(socket_, unsent, &holder_);
    holder_.set_text_held(0);
    holder_.release(held);
    if (!written) co_return false;
  }
  if (!keep_alive) co_return false;
  co_return co_await drop_rest_of_body();
}

asio::awaitable<bool> Http1Connection::drop_rest_of_body() {
  session_.set_body_mode(Http1Session::BodyMode::discard);
  while (!session_.body_complete()) {
    if (!session_.within_discard_limit()) co_return false;
    const Http1Session::Event event = session_.next();
    if (event == Http1Session::Event::failed) co_return false;
    if (event == Http1Session::Event::need_more) {
      const bool more = co_await read_more(true);
      if (!more) co_return false;
    }
  }
  co_return true;
}

}  // namespace morvane::http
