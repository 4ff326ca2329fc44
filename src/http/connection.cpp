#include "http/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/task_failure.hpp"

namespace morvane::http {

namespace {

using asio::ip::tcp;

/// Text of a body read failure when the peer goes away before the body ends.
constexpr std::string_view BODY_CLOSED_TEXT = "connection closed before message completed";

/// Writes all of `bytes`; false when the peer is gone.
asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  asio::error_code error;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

// ---------------------------------------------------------------------------------------------
// HTTP/1.x

/// Bytes a closing connection still reads and drops, so that its last reply is not lost to a reset.
constexpr std::size_t LINGER_LIMIT = 1024 * 1024;
/// Largest unread body that is read and dropped after the reply so that the connection can go on;
/// a larger one (announced or received) ends the connection instead.
constexpr std::size_t DISCARDED_BODY_LIMIT = 1024 * 1024;
/// Room of the reply buffer that a connection keeps between replies; a larger one (a long log)
/// is given back.
constexpr std::size_t KEPT_OUTPUT_CAPACITY = 16 * 1024;

/// Reads what the socket has into the session; false at the end of the stream or on an error.
asio::awaitable<bool> read_into(tcp::socket& socket, Http1Session& session) {
  // The reactor tries the read at once only when the last one may have left bytes behind, and
  // otherwise waits for readiness on the descriptor as registered: no re-arming per request.
  auto room = session.prepare();
  asio::error_code error;
  const std::size_t size = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                           asio::redirect_error(asio::use_awaitable, error));
  session.commit(error ? 0 : size);
  co_return !error && size > 0;
}

/// Writes what a non-blocking socket takes at once (most replies fit in its buffer): the bytes
/// left, or nullopt when the peer is gone.
std::optional<std::string_view> send_now(tcp::socket& socket, std::string_view bytes) {
  asio::error_code error;
  const std::size_t sent = socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  if (error == asio::error::would_block || error == asio::error::try_again) return bytes;
  if (error) return std::nullopt;
  return bytes.substr(sent);
}

/// Writes all of `bytes` on a non-blocking socket; false when the peer is gone.
asio::awaitable<bool> send_all(tcp::socket& socket, std::string_view bytes) {
  const auto unsent = send_now(socket, bytes);
  if (!unsent) co_return false;
  if (unsent->empty()) co_return true;
  co_return co_await write_all(socket, *unsent);
}

/// Ends the sending side, then drops what the peer still sends until it closes (up to a bound).
asio::awaitable<void> linger_close(tcp::socket& socket) {
  asio::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  char sink[4096];
  for (std::size_t dropped = 0; !error && dropped < LINGER_LIMIT;) {
    dropped +=
        co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
  }
}

/// The body of the request being served on an HTTP/1 connection, read on demand from the socket.
class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(tcp::socket& socket, Http1Session& session) : socket_(socket), session_(session) {}

  asio::awaitable<BodyResult> read_all(std::size_t limit) override {
    if (const auto length = session_.content_length(); length && *length > limit) {
      unusable_ = true;  // the unread rest would have to be skipped: end the connection instead
      co_return BodyResult{BodyResult::Status::too_large, {}};
    }
    if (session_.expects_continue() && !session_.body_complete()) {
      continued_ = true;
      const bool written = co_await send_all(socket_, Http1Session::continue_response());
      if (!written) {
        unusable_ = true;
        co_return BodyResult{BodyResult::Status::failed, std::string(BODY_CLOSED_TEXT)};
      }
    }
    session_.set_body_mode(Http1Session::BodyMode::store);
    for (;;) {
      if (session_.body().size() > limit) {
        unusable_ = true;
        co_return BodyResult{BodyResult::Status::too_large, {}};
      }
      if (session_.body_complete()) co_return BodyResult{BodyResult::Status::ok, std::move(session_.body())};
      const Http1Session::Event event = session_.next();
      if (event == Http1Session::Event::failed) {
        unusable_ = true;
        co_return BodyResult{BodyResult::Status::failed, std::string(session_.error_text())};
      }
      if (event == Http1Session::Event::need_more) {
        const bool more = co_await read_into(socket_, session_);
        if (!more) {
          unusable_ = true;
          co_return BodyResult{BodyResult::Status::failed, std::string(BODY_CLOSED_TEXT)};
        }
      }
    }
  }

  /// Whether what the handler left of the body can and should be read and dropped after the reply.
  bool can_finish() const noexcept {
    if (unusable_) return false;
    if (session_.body_complete()) return true;
    // The client waits for "100 Continue" that was never sent: it may or may not send the body.
    if (session_.expects_continue() && !continued_) return false;
    if (const auto length = session_.content_length(); length && *length > DISCARDED_BODY_LIMIT) return false;
    return session_.body_received() <= DISCARDED_BODY_LIMIT;
  }

  /// Parses the body bytes that have already arrived, without waiting for more; false when they
  /// are malformed, so that the reply is the parse failure instead.
  bool settle_buffered() {
    if (!can_finish()) return true;
    session_.set_body_mode(Http1Session::BodyMode::discard);
    while (!session_.body_complete()) {
      const Http1Session::Event event = session_.next();
      if (event == Http1Session::Event::failed) return false;
      if (event == Http1Session::Event::need_more) break;
    }
    return true;
  }

  /// Reads and drops the rest of the body after the reply, so that the next request can be read.
  /// False when the connection cannot go on after this request.
  asio::awaitable<bool> finish() {
    session_.set_body_mode(Http1Session::BodyMode::discard);
    while (!session_.body_complete()) {
      if (session_.body_received() > DISCARDED_BODY_LIMIT) co_return false;
      const Http1Session::Event event = session_.next();
      if (event == Http1Session::Event::failed) co_return false;
      if (event == Http1Session::Event::need_more) {
        const bool more = co_await read_into(socket_, session_);
        if (!more) co_return false;
      }
    }
    co_return true;
  }

 private:
  tcp::socket& socket_;
  Http1Session& session_;
  bool continued_ = false;
  bool unusable_ = false;
};

/// A reply after the socket took what it could at once.
struct StartedReply {
  /// What the socket did not take yet; nullopt when the peer is gone.
  std::optional<std::string_view> unsent;
  /// Whether the connection goes on after this request.
  bool keep_alive = false;
};

/// Encodes the reply of the current request into `output` and writes what the socket takes now.
/// Body bytes that have already arrived are parsed first: malformed ones get the parse failure's
/// reply in place of the handler's, and the connection ends.
StartedReply start_reply(tcp::socket& socket, Http1Session& session, Http1BodyReader& body,
                         const Response& response, std::string& output) {
  StartedReply started;
  if (body.settle_buffered()) {
    started.keep_alive = session.keep_alive() && body.can_finish();
    session.encode_response(response, started.keep_alive, output);
  } else {
    output = session.error_response();
  }
  started.unsent = send_now(socket, output);
  return started;
}

/// Whether the request is done once its reply was started: the peer is gone, or the whole reply
/// is written and no body is left to read (or the connection ends after it).
bool reply_done(const StartedReply& started, const Http1Session& session) noexcept {
  if (!started.unsent) return true;
  return started.unsent->empty() && (!started.keep_alive || session.body_complete());
}

/// Writes what start_reply left of the reply, then reads and drops the rest of the body; false
/// when the connection ends with this request.
// No co_await in an if or switch condition: GCC 12 miscompiles the coroutine frame (GCC bug 106188).
asio::awaitable<bool> finish_reply(tcp::socket& socket, Http1BodyReader& body, StartedReply started) {
  if (!started.unsent) co_return false;
  if (!started.unsent->empty()) {
    const bool written = co_await write_all(socket, *started.unsent);
    if (!written) co_return false;
  }
  if (!started.keep_alive) co_return false;
  co_return co_await body.finish();
}

asio::awaitable<void> serve_http1(tcp::socket& socket, std::string_view first_bytes,
                                  const RequestHandler& handler) {
  asio::error_code error;
  socket.non_blocking(true, error);
  if (error) co_return;
  Http1Session session;
  session.receive(first_bytes);
  std::string output;  // reused for every reply
  for (;;) {
    const Http1Session::Event event = session.next();
    if (event == Http1Session::Event::failed) {
      co_await send_all(socket, session.error_response());
      co_return;
    }
    bool go_on = true;
    if (event == Http1Session::Event::head_complete) {
      Http1BodyReader body(socket, session);
      // Routes that never block are answered here, with no task of their own; a reply that the
      // socket takes at once then leaves nothing to wait for.
      std::optional<Response> response = handler.try_answer(session.request());
      if (!response) response = co_await handler(session.request(), body);
      const StartedReply started = start_reply(socket, session, body, *response, output);
      if (reply_done(started, session)) {
        go_on = started.unsent && started.keep_alive;
      } else {
        go_on = co_await finish_reply(socket, body, started);
      }
      if (output.capacity() > KEPT_OUTPUT_CAPACITY) std::string().swap(output);
    } else if (event == Http1Session::Event::need_more) {
      go_on = co_await read_into(socket, session);
    }
    // message_complete: the end of a body already skipped.
    if (!go_on) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP/2

/// The body of one HTTP/2 stream; data arrives through the session while the handler waits.
class Http2BodyReader final : public BodyReader {
 public:
  explicit Http2BodyReader(Http2Session::Stream& stream) : stream_(stream) {
    // Before the reply is sent, a closed stream can only have been reset or its connection ended.
    abandoned_ = stream_.closed;
    stream_.on_progress = [this] {
      if (stream_.closed) abandoned_ = true;
      if (wake_ != nullptr) wake_->cancel();
    };
  }
  ~Http2BodyReader() override { stream_.on_progress = nullptr; }

  bool abandoned() const noexcept override { return abandoned_; }

  asio::awaitable<BodyResult> read_all(std::size_t limit) override {
    stream_.body_limit = limit;
    if (stream_.body.size() > limit) stream_.body_too_large = true;
    if (!stream_.body_complete && !stream_.body_too_large && !stream_.closed) {
      // Only a request whose body is still arriving needs something to wait on.
      asio::steady_timer wake(co_await asio::this_coro::executor);
      wake_ = &wake;
      while (!stream_.body_complete && !stream_.body_too_large && !stream_.closed) {
        wake.expires_at(asio::steady_timer::time_point::max());
        asio::error_code ignored;  // a cancel is the wake-up
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      wake_ = nullptr;
    }
    if (stream_.body_too_large) co_return BodyResult{BodyResult::Status::too_large, {}};
    if (!stream_.body_complete)
      co_return BodyResult{BodyResult::Status::failed, "stream closed before its body ended"};
    co_return BodyResult{BodyResult::Status::ok, std::move(stream_.body)};
  }

 private:
  Http2Session::Stream& stream_;
  asio::steady_timer* wake_ = nullptr;  // set while read_all waits for the body
  std::atomic<bool> abandoned_ = false;
};

/// An HTTP/2 connection: one reader loop, one writer at a time, all on the connection's strand.
/// Requests that never block are answered inside the session; each other one gets a task, which
/// keeps the connection alive until it ends. When the connection ends, every waiting task is woken.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, RequestHandler handler)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        session_(handler_, [this](Http2Session::Stream& stream) { start_stream(stream); }) {}

  /// Ends the connection: the socket closes and every stream task still waiting is woken.
  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;  // the peer may be gone already
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    session_.close_streams();
  }

  asio::awaitable<void> run(std::string_view first_bytes) {
    auto self = shared_from_this();  // stream tasks keep the connection alive past this loop
    bool healthy = session_.receive(first_bytes);
    std::string buffer(READ_BUFFER_SIZE, '\0');
    while (healthy) {
      co_await flush();
      if (closed_ || !session_.wants_io()) break;
      asio::error_code error;
      const std::size_t size = co_await socket_.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (error || size == 0) break;
      healthy = session_.receive(std::string_view(buffer.data(), size));
    }
    if (!healthy) co_await flush();  // the GOAWAY that says why
    // A writer still busy sends what it has (a GOAWAY among it) before the socket closes.
    if (writing_) {
      close_when_written_ = true;
    } else {
      close();
    }
  }

 private:
  static constexpr std::size_t READ_BUFFER_SIZE = 16 * 1024;

  void start_stream(Http2Session::Stream& stream) {
    asio::co_spawn(socket_.get_executor(), serve_stream(shared_from_this(), stream), asio::detached);
  }

  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self,
                                            Http2Session::Stream& stream) {
    Response response;
    std::exception_ptr failure;
    {
      Http2BodyReader body(stream);
      try {
        response = co_await self->handler_(stream.request, body);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) report_task_failure("an HTTP/2 request handler", failure);
    if (!self->closed_) {
      // A failed handler ends its own stream only; the connection's other streams go on.
      if (failure) {
        self->session_.reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
      } else {
        self->session_.submit_response(stream, std::move(response));
      }
      self->schedule_flush();
    }
    self->session_.release(stream);
  }

  /// Sends soon, after the other stream tasks that are ready now: their replies share one write.
  void schedule_flush() {
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    asio::co_spawn(
        socket_.get_executor(), [self = shared_from_this()]() { return self->scheduled_flush(); },
        asio::detached);
  }

  asio::awaitable<void> scheduled_flush() {
    flush_scheduled_ = false;
    co_await flush();
  }

  /// Sends what the session has ready; a second caller leaves it to the one already writing.
  asio::awaitable<void> flush() {
    if (writing_) {
      more_ = true;
      co_return;
    }
    writing_ = true;
    do {
      more_ = false;
      output_.clear();
      session_.collect_output(output_);
      if (!output_.empty() && !closed_) {
        const bool written = co_await write_all(socket_, output_);
        if (!written) close();
      }
    } while ((!output_.empty() || more_) && !closed_);
    writing_ = false;
    if (output_.capacity() > OUTPUT_KEPT_CAPACITY) std::string().swap(output_);
    if (close_when_written_) close();
  }

  /// Output buffer kept between writes; a larger one (a burst of bodies) is given back.
  static constexpr std::size_t OUTPUT_KEPT_CAPACITY = 64 * 1024;

  tcp::socket socket_;
  RequestHandler handler_;
  Http2Session session_;
  std::string output_;  // reused for every write
  bool writing_ = false;
  bool more_ = false;
  bool flush_scheduled_ = false;
  bool close_when_written_ = false;
  bool closed_ = false;
};

/// Reads until the bytes either are the HTTP/2 client preface or cannot become it.
asio::awaitable<std::optional<std::string>> read_protocol_prefix(tcp::socket& socket) {
  std::string received;
  char chunk[4096];
  while (received.size() < HTTP2_CLIENT_PREFACE.size() && HTTP2_CLIENT_PREFACE.starts_with(received)) {
    asio::error_code error;
    const std::size_t size = co_await socket.async_read_some(
        asio::buffer(chunk, sizeof chunk), asio::redirect_error(asio::use_awaitable, error));
    if (error || size == 0) co_return std::nullopt;
    received.append(chunk, size);
  }
  co_return received;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, RequestHandler handler) {
  auto first_bytes = co_await read_protocol_prefix(socket);
  if (!first_bytes) co_return;
  if (first_bytes->starts_with(HTTP2_CLIENT_PREFACE)) {
    auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(handler));
    std::exception_ptr failure;
    try {
      co_await connection->run(*first_bytes);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      connection->close();  // its stream tasks may keep the object alive a while: end the socket now
      std::rethrow_exception(failure);
    }
  } else {
    std::exception_ptr failure;
    try {
      co_await serve_http1(socket, *first_bytes, handler);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Told before the socket closes, so whoever sees the close can find the line.
      report_task_failure("a connection", failure);
      co_return;
    }
    co_await linger_close(socket);
  }
}

}  // namespace morvane::http
