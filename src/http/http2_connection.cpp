#include "http/http2_connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <utility>
#include <variant>

#include "http/limits.hpp"
#include "http/socket_io.hpp"
#include "http/task_failure.hpp"
#include "platform/readiness.hpp"

namespace morvane::http {

namespace {

using asio::ip::tcp;

/// A write at least this large notes that the connection moves.
constexpr std::size_t PROGRESS_WRITE_BYTES = 4096;

/// The body of one HTTP/2 stream; data arrives through the session while the handler waits.
class Http2BodyReader final : public BodyReader {
 public:
  /// `invite` sends the interim "100 Continue" if the client waits for it; `read` runs once the
  /// body has been taken, when the task goes on with the service's work alone.
  Http2BodyReader(Http2Session::Stream& stream, std::function<void()> invite, std::function<void()> read)
      : stream_(stream), invite_(std::move(invite)), read_(std::move(read)) {
    // Before the reply is sent, a closed stream can only have been reset or its connection ended.
    abandoned_ = stream_.closed();
    stream_.watch([this] {
      if (stream_.closed()) abandoned_ = true;
      if (wake_ != nullptr) wake_->cancel();
    });
  }
  ~Http2BodyReader() override { stream_.watch(nullptr); }

  bool abandoned() const noexcept override { return abandoned_; }

  asio::awaitable<BodyResult> read_all(std::size_t limit) override {
    stream_.limit_body(limit);
    invite_();
    if (!stream_.body_settled()) {
      // Only a request whose body is still arriving needs something to wait on.
      asio::steady_timer wake(co_await asio::this_coro::executor);
      wake_ = &wake;
      while (!stream_.body_settled()) {
        wake.expires_at(asio::steady_timer::time_point::max());
        asio::error_code ignored;  // a cancel is the wake-up
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      wake_ = nullptr;
    }
    read_();
    if (stream_.body_too_large()) co_return BodyResult{BodyResult::Status::too_large, {}};
    if (!stream_.body_complete())
      co_return BodyResult{BodyResult::Status::failed, "stream closed before its body ended"};
    co_return BodyResult{BodyResult::Status::ok, stream_.take_body()};
  }

 private:
  Http2Session::Stream& stream_;
  std::function<void()> invite_;
  std::function<void()> read_;
  asio::steady_timer* wake_ = nullptr;  // set while read_all waits for the body
  std::atomic<bool> abandoned_ = false;
};

}  // namespace

Http2Connection::Http2Connection(std::unique_ptr<AcceptedConnection> accepted, RequestHandler handler)
    : accepted_(std::move(accepted)),
      socket_(accepted_->socket()),
      holder_(accepted_->holder()),
      handler_(std::move(handler)),
      session_([this](Http2Session::Stream& stream) { on_request(stream); }, this),
      buffer_(READ_BUFFER_SIZE) {
  accepted_->serve_with(*this);
}

void Http2Connection::close() {
  if (closed_) return;
  closed_ = true;
  accepted_->close();
  session_.close_streams();
}

void Http2Connection::evict(Eviction why) {
  if (why == Eviction::idle && !closed_ && !writing_) {
    // Whatever the socket takes at once: a peer that reads nothing gets the close alone.
    session_.end_session();
    output_.clear();
    session_.collect_output(output_);
    asio::error_code ignored;
    socket_.write_some(asio::buffer(output_), ignored);
  }
  close();
}

void Http2Connection::settle_held_bytes(bool exactly) {
  // A change smaller than SETTLE_BYTES waits for a read that makes it larger, or for the connection
  // to go idle, so that most reads take no lock.
  const std::size_t held = session_.library_bytes() + buffer_.room().size() + output_.capacity();
  const std::size_t change = held > held_charged_ ? held - held_charged_ : held_charged_ - held;
  if (change == 0 || (!exactly && change < SETTLE_BYTES)) return;
  if (held > held_charged_) {
    holder_.charge(change);
  } else {
    holder_.release(change);
  }
  held_charged_ = held;
}

asio::awaitable<void> Http2Connection::run(std::string_view first_bytes) {
  healthy_ = session_.receive(first_bytes, holder_.now());
  co_await serve();
}

asio::awaitable<void> Http2Connection::serve() {
  auto self = shared_from_this();  // stream tasks keep the connection alive past this loop
  while (healthy_) {
    // While the budget is spent a connection beyond its share is not read and its credit stays
    // withheld.
    if (holder_.beyond_share_over_ceiling()) {
      buffer_.release();  // the wait may be long: the next read takes a buffer anew
      settle_held_bytes(true);
      const bool room = co_await holder_.wait_for_room();
      if (!room) break;
    }
    return_credit();
    co_await flush();
    if (closed_ || !session_.wants_io()) break;
    if (session_.idle()) holder_.set_idle(true, session_.now());
    const Read read = co_await read_more();
    if (read == Read::waiting) co_return;  // the idle wait goes on without this loop
    if (read == Read::ended) break;
  }
  if (!healthy_) co_await flush();  // the GOAWAY that says why
  finish();
}

asio::awaitable<Http2Connection::Read> Http2Connection::read_more() {
  const std::span<char> room = buffer_.room();
  if (!room.empty()) {
    const IdleWatch::Read read = co_await watch_.read_some(socket_, asio::buffer(room.data(), room.size()));
    if (!read.idle) {
      if (read.error || read.size == 0) co_return Read::ended;
      take_in(std::string_view(room.data(), read.size));
      co_return Read::more;
    }
  }
  co_return read_or_wait();
}

Http2Connection::Read Http2Connection::read_or_wait() {
  give_back();
  return take_arrived();
}

Http2Connection::Read Http2Connection::take_arrived() {
  const std::optional<ReadBytes> read = read_arrived(socket_);
  if (!read) return Read::ended;
  if (read->bytes.empty()) {
    wait_idle();
    return Read::waiting;
  }
  take_in(read->bytes);
  return Read::more;
}

void Http2Connection::take_in(std::string_view bytes) {
  holder_.set_idle(false);
  // One clock reading for everything the bytes bring: answers, dates, progress.
  healthy_ = session_.receive(bytes, holder_.now());
  given_back_ = false;
  // Busy again: the next read takes a buffer of its own, once the peer has asked for something. One
  // that has only settled the connection's settings waits for its first request without a buffer.
  if (!session_.idle()) asked_ = true;
  if (asked_) buffer_.take();
  settle_held_bytes(false);
}

void Http2Connection::give_back() {
  if (given_back_) return;
  given_back_ = true;
  buffer_.put_away();
  watch_.put_away();
  if (!writing_) std::string().swap(output_);  // a write in progress still sends from it
  if (claims_.empty()) std::vector<StreamClaim>().swap(claims_);
  session_.release_idle_memory();
  settle_held_bytes(true);
}

void Http2Connection::wait_idle() {
  // A close of the socket (the pressure rule's, the service's end) ends the wait with an error.
  platform::async_wait_readable(socket_, [self = shared_from_this()](const asio::error_code& error) {
    if (error) {
      self->finish();
    } else {
      self->woken();
    }
  });
}

void Http2Connection::woken() noexcept {
  try {
    // Read here: a peer that has closed, or a readiness that was no news, needs no loop.
    const Read read = take_arrived();
    if (read == Read::ended) {
      finish();
    } else if (read == Read::more) {
      asio::co_spawn(socket_.get_executor(), serve(),
                     [self = shared_from_this()](const std::exception_ptr& failure) {
                       if (!failure) return;
                       report_task_failure("a connection", failure);
                       self->close();
                     });
    }
  } catch (...) {
    report_task_failure("a connection", std::current_exception());
    close();
  }
}

void Http2Connection::finish() {
  // A writer still busy sends what it has (a GOAWAY among it) before the socket closes.
  if (writing_) {
    close_when_written_ = true;
  } else {
    close();
  }
}

void Http2Connection::on_request(Http2Session::Stream& stream) {
  asked_ = true;
  Decision decision = handler_.decide(stream.request());
  if (auto* response = std::get_if<Response>(&decision)) {
    count_reply(stream, *response);
    session_.answer(stream, std::move(*response));
    holder_.note_progress(session_.now());  // a connection moves when its requests are answered
    return;
  }
  Deferred& deferred = std::get<Deferred>(decision);
  session_.keep_for_task(stream, deferred.reads_body);
  // While the service works on a request that sends no body, the connection waits for the service,
  // not for its peer. One whose body is still to come counts with the stream's own claim until the
  // task has read it.
  const bool serving = !deferred.reads_body;
  if (serving) begin_serving(stream);
  asio::co_spawn(socket_.get_executor(),
                 serve_stream(shared_from_this(), stream, std::move(deferred.serve), serving),
                 asio::detached);
}

void Http2Connection::begin_serving(Http2Session::Stream& stream) {
  if (serving_tasks_++ == 0) holder_.set_serving(true);
  if (StreamClaim* counted = find_claim(stream)) counted->holder->set_serving(true);
}

void Http2Connection::end_serving(Http2Session::Stream& stream) {
  if (--serving_tasks_ == 0) holder_.set_serving(false);
  if (StreamClaim* counted = find_claim(stream)) counted->holder->set_serving(false);
}

asio::awaitable<void> Http2Connection::serve_stream(std::shared_ptr<Http2Connection> self,
                                                    Http2Session::Stream& stream, Serve serve, bool serving) {
  Response response;
  std::exception_ptr failure;
  {
    Http2BodyReader body(
        stream,
        [&connection = *self, &stream] {
          if (connection.session_.invite_body(stream)) connection.schedule_flush();
        },
        // From here on the task waits for the service, as one that reads no body does.
        [&connection = *self, &stream, &serving] {
          if (serving) return;
          serving = true;
          connection.begin_serving(stream);
        });
    try {
      response = co_await serve(stream.request(), body);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) report_task_failure("an HTTP/2 request handler", failure);
  const auto now = self->holder_.now();
  if (!self->closed_) {
    // A failed handler ends its own stream only; the connection's other streams go on.
    if (failure) {
      self->session_.reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
    } else {
      self->count_reply(stream, response);
      self->session_.submit_response(stream, std::move(response), now);
    }
    self->schedule_flush();
  }
  if (serving) self->end_serving(stream);
  self->holder_.note_progress(now);
  self->session_.release(stream);
}

Http2Connection::StreamClaim* Http2Connection::find_claim(const Http2Session::Stream& stream) {
  for (StreamClaim& claim : claims_)
    if (claim.stream == &stream) return &claim;
  return nullptr;
}

Http2Connection::StreamClaim& Http2Connection::claim(Http2Session::Stream& stream) {
  if (StreamClaim* found = find_claim(stream)) return *found;
  auto holder =
      std::make_unique<BudgetHolder>(accepted_->budget(), socket_.get_executor(), BudgetHolder::Kind::stream,
                                     [this, &stream](Eviction) { evict_stream(stream); });
  return claims_.emplace_back(StreamClaim{&stream, std::move(holder)});
}

void Http2Connection::body_stored(Http2Session::Stream& stream, std::size_t size, std::size_t grown) {
  StreamClaim& counted = claim(stream);
  counted.holder->charge(grown);
  const auto now = session_.now();  // bodies are stored within a receive
  counted.holder->note_progress(now);
  holder_.note_progress(now);  // a body that arrives moves its connection too
  if (counted.holder->over_ceiling()) {
    counted.withheld += size;  // comes back with return_credit once the budget has room
  } else {
    session_.consume(stream, size);
  }
}

void Http2Connection::body_dropped(Http2Session::Stream& stream) {
  if (StreamClaim* counted = find_claim(stream)) {
    counted->holder->release(counted->holder->held());
    session_.consume(stream, std::exchange(counted->withheld, 0));
  }
}

void Http2Connection::reply_read(Http2Session::Stream& stream) {
  if (StreamClaim* counted = find_claim(stream)) counted->holder->note_progress();
}

void Http2Connection::stream_done(Http2Session::Stream& stream) {
  StreamClaim* counted = find_claim(stream);
  if (counted == nullptr) return;
  // The bytes are given back with the holder, and so is the credit still withheld for them.
  session_.consume_connection(counted->withheld);
  std::swap(*counted, claims_.back());
  claims_.pop_back();
}

void Http2Connection::count_reply(Http2Session::Stream& stream, const Response& response) {
  if (stream.closed() || response.body.empty() || stream.request().is_head()) return;
  // Held until the stream ends; a peer that does not read it holds it for long. Shared pieces are
  // the ring's and cost nothing here; within the share an owned text counts nothing either, so a
  // small reply makes no holder.
  if (response.body.owned().capacity() > GUARANTEED_SHARE_BYTES)
    claim(stream).holder->charge(response.body.owned().capacity());
  if (response.body.is_shared()) claim(stream).holder->set_text_held(response.body.size());
}

void Http2Connection::evict_stream(Http2Session::Stream& stream) {
  // A body that has not ended has not been acted on: the client may safely send it again.
  session_.reset_stream(stream, stream.body_complete() ? NGHTTP2_CANCEL : NGHTTP2_REFUSED_STREAM);
  session_.drop_body(stream);
  if (StreamClaim* counted = find_claim(stream)) counted->holder->release(counted->holder->held());
  schedule_flush();
}

void Http2Connection::return_credit() {
  for (StreamClaim& counted : claims_) session_.consume(*counted.stream, std::exchange(counted.withheld, 0));
}

void Http2Connection::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  asio::co_spawn(
      socket_.get_executor(), [self = shared_from_this()]() { return self->scheduled_flush(); },
      asio::detached);
}

asio::awaitable<void> Http2Connection::scheduled_flush() {
  flush_scheduled_ = false;
  co_await flush();
}

asio::awaitable<void> Http2Connection::flush() {
  if (writing_) {
    more_ = true;
    co_return;
  }
  writing_ = true;
  do {
    more_ = false;
    output_.clear();
    // A batch at a time: a reply that the peer's window allows in full is not copied whole.
    session_.collect_output(output_, HTTP2_KEPT_OUTPUT_CAPACITY);
    if (!output_.empty() && !closed_) {
      const bool written = co_await write_all(socket_, output_);
      if (!written) close();
      // The peer takes a long reply: the connection moves. A short write (a ping's reply) is
      // noted with its answer, so that it costs no clock read of its own.
      if (output_.size() >= PROGRESS_WRITE_BYTES) holder_.note_progress();
    }
  } while ((!output_.empty() || more_) && !closed_);
  writing_ = false;
  if (output_.capacity() > HTTP2_KEPT_OUTPUT_CAPACITY) std::string().swap(output_);
  if (close_when_written_) close();
}

}  // namespace morvane::http
