#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http2_memory.hpp"
#include "http/http_date.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"

namespace morvane::http {

/// The 24-byte client connection preface that opens an HTTP/2 connection by prior knowledge.
inline constexpr std::string_view HTTP2_CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// One HTTP/2 connection's protocol state over nghttp2: bytes in, callbacks, bytes out. No I/O, and
/// no routing: each request head goes to the request callback, which answers it at once or holds
/// its stream for a task.
class Http2Session {
 public:
  static constexpr std::uint32_t MAX_FRAME_SIZE = 16384;
  /// Streams served at once on one connection; each may hold a body in memory.
  static constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
  /// CONTINUATION frames after one HEADERS: enough for a literal list of MAX_HEAD_SIZE.
  static constexpr std::size_t MAX_CONTINUATIONS =
      (MAX_HEAD_SIZE + MAX_HEADER_FIELDS * 8) / MAX_FRAME_SIZE + 1;
  /// Stream resets a client may send at once, and how many more it earns per second.
  static constexpr std::uint32_t RESET_BURST = 1000;
  static constexpr std::uint32_t RESET_RATE_PER_SECOND = 33;
  /// Recently closed streams remembered to tell a late HEADERS from one that goes backwards.
  static constexpr std::size_t CLOSED_STREAM_MEMORY = 2 * MAX_CONCURRENT_STREAMS;

  /// The clock whose readings the session is given: one per receive, for everything it brings.
  using Clock = std::chrono::steady_clock;
  /// Bytes of a pooled stream's field strings kept for its next request's fields.
  static constexpr std::size_t SPARE_FIELD_BYTES = 1024;

  /// One request stream, owned by the session's pool. A held stream stays valid until `release`,
  /// which may be after the stream closed.
  class Stream {
   public:
    std::int32_t id() const noexcept { return id_; }
    const Request& request() const noexcept { return request_; }
    /// Reset, finished or the connection ended: nothing more is sent or received.
    bool closed() const noexcept { return exchange_.closed; }
    bool body_complete() const noexcept { return exchange_.body_complete; }
    /// The body went past its limit: nothing of it is kept.
    bool body_too_large() const noexcept { return exchange_.body_too_large; }
    /// Whether the body will change no more: complete, too large, or the stream closed.
    bool body_settled() const noexcept { return body_complete() || body_too_large() || closed(); }
    /// False when body bytes are dropped as they arrive (the route never reads them).
    bool keeps_body() const noexcept { return exchange_.keeps_body; }
    const std::string& body() const noexcept { return body_; }
    std::size_t body_limit() const noexcept { return exchange_.body_limit; }
    /// Whether the client holds its body back until an interim "100 Continue" invites it.
    bool expects_continue() const noexcept;

    /// Bounds the body from now on; a body already past `limit`, or announced past it, is too large.
    void limit_body(std::size_t limit) noexcept;
    /// Takes the body out (once it is complete).
    std::string take_body() noexcept { return std::move(body_); }
    /// Calls `callback` whenever body data, the end of the body or the stream's close arrives;
    /// nullptr stops it.
    void watch(std::function<void()> callback) noexcept { on_progress_ = std::move(callback); }

   private:
    friend class Http2Session;

    /// The state of the stream's request; a reused stream starts from a fresh one.
    struct Exchange {
      std::size_t header_fields = 0;
      std::size_t header_bytes = 0;
      bool head_too_large = false;                // a header bound was crossed: nothing more is stored
      std::optional<std::size_t> content_length;  // as announced (nghttp2 checks it against the data)
      bool keeps_body = true;
      /// Body bytes kept before the handler asks for the body with a limit of its own.
      std::size_t body_limit = MAX_BODY_SIZE;
      bool body_complete = false;
      bool body_too_large = false;
      bool body_invited = false;  // the interim "100 Continue" went out
      bool closed = false;
    };

    /// The texts of the reply's head, which nghttp2 encodes in place when it sends the head: they
    /// stay until the stream is reused, and nghttp2 encodes nothing for a stream it has closed.
    struct ReplyHead {
      std::array<char, 4> status{};
      std::array<char, 24> length{};
      std::array<char, HTTP_DATE_LENGTH> date{};
      Headers headers;
    };

    void notify() const {
      if (on_progress_) on_progress_();
    }
    /// Clears the request's state for the stream's next use, keeping its small buffers.
    void reuse();
    /// Adds one field of the request head, or notes that the head is past its bounds.
    void store_header(std::string_view name, std::string_view value);
    /// Keeps body bytes up to the body's limit.
    void store_body(std::string_view data);
    /// Appends a field to the request head, in the strings of an earlier request's when there is one.
    void add_field(std::string_view name, std::string_view value);
    /// Ends the request head: the earlier request's fields past it go.
    void end_fields();

    std::int32_t id_ = 0;
    Exchange exchange_;
    // Kept from one use of the stream to the next, emptied by reuse.
    Request request_;
    std::string body_;
    // Fields of the head being received; those after them in request_.headers are an earlier
    // request's, kept for their strings until the head ends.
    std::size_t fields_stored_ = 0;
    std::function<void()> on_progress_;
    OutgoingBody response_body_;
    ReplyHead reply_;
    bool in_session_ = false;  // nghttp2 still knows the stream
    bool held_ = false;        // a task still uses it
    std::size_t slot_ = 0;     // index in in_use_
  };

  /// Called once per request head within the bounds; the callee either `answer`s the stream at
  /// once or `keep_for_task`s it, and the task submits the response and `release`s it.
  using RequestCallback = std::function<void(Stream&)>;

  /// What the session tells its connection of the memory its streams take; all on the session's thread.
  class StreamMemory {
   public:
    virtual ~StreamMemory() = default;
    /// `size` body bytes were stored for `stream`, whose buffer grew by `grown` bytes; their
    /// flow-control credit comes back once the callee passes them to `consume`.
    virtual void body_stored(Stream& stream, std::size_t size, std::size_t grown) = 0;
    /// The body of `stream` went past its limit and its stored bytes were dropped.
    virtual void body_dropped(Stream& stream) = 0;
    /// The peer's window let more of the reply of `stream` go.
    virtual void reply_read(Stream& stream) = 0;
    /// `stream` is done and goes back to the pool: nothing stored for it is held any more.
    virtual void stream_done(Stream& stream) = 0;
  };

  /// `memory` (may be null: the credit of stored bytes then comes back at once) is told of what
  /// the streams store.
  explicit Http2Session(RequestCallback on_request, StreamMemory* memory = nullptr);
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;
  ~Http2Session();

  /// Feeds bytes received at `now`; false on a connection error (a GOAWAY is queued: send the
  /// output, then close).
  bool receive(std::string_view bytes, Clock::time_point now);
  /// As receive(bytes, Clock::now()).
  bool receive(std::string_view bytes) { return receive(bytes, Clock::now()); }
  /// The latest reading the session was given: of its last receive, or of a response submitted since.
  Clock::time_point now() const noexcept { return now_; }
  /// Appends the frames that are ready to go to `out`, until it holds `most` bytes or more.
  void collect_output(std::string& out, std::size_t most = SIZE_MAX);
  /// Answers a request from the request callback: its body is dropped as it arrives.
  void answer(Stream& stream, Response&& response);
  /// Keeps a stream for the task that answers it; its body is kept when `keeps_body`.
  void keep_for_task(Stream& stream, bool keeps_body) noexcept;
  /// Queues the interim "100 Continue" on a stream whose client waits for it before it sends the
  /// body; once, and only while the body is still to come. False when nothing was queued.
  bool invite_body(Stream& stream);
  /// Queues the response of an open stream, made at `now`.
  void submit_response(Stream& stream, Response&& response, Clock::time_point now);
  /// As submit_response(stream, response, Clock::now()).
  void submit_response(Stream& stream, Response response) {
    submit_response(stream, std::move(response), Clock::now());
  }
  /// Gives back a held stream.
  void release(Stream& stream);
  /// Marks every stream closed and wakes those that wait for a body: the connection has ended.
  void close_streams();
  /// Resets an open stream with the HTTP/2 error `error_code`; the connection goes on.
  void reset_stream(Stream& stream, std::uint32_t error_code);
  /// False once both sides are done with the connection.
  bool wants_io() const noexcept;
  /// Whether no stream is open or held: the connection waits with nothing in progress.
  bool idle() const noexcept { return in_use_.empty(); }
  /// Gives the peer back the flow-control credit of `size` stored body bytes of `stream`.
  void consume(Stream& stream, std::size_t size);
  /// Gives back the connection's credit of `size` body bytes of a stream that is done.
  void consume_connection(std::size_t size);
  /// Drops the body of `stream` and whatever more of it arrives (its credit comes back at once).
  void drop_body(Stream& stream);
  /// Bytes that nghttp2 holds for this session.
  std::size_t library_bytes() const noexcept { return library_memory_.held(); }
  /// Gives back what an idle connection does not need: the pages of nghttp2's outbound frame
  /// buffer while nothing is to be sent, those of its empty stream map, and the pooled streams.
  void release_idle_memory();
  /// Queues a GOAWAY without an error: the connection ends once it is sent.
  void end_session();

 private:
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data);
  static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                    std::size_t length, std::uint32_t* data_flags,
                                    nghttp2_data_source* source, void* user_data);

  Stream* find(std::int32_t stream_id);
  /// A stream from the pool for a new request on `stream_id`.
  Stream& open_stream(std::int32_t stream_id);
  void recycle(Stream& stream);
  void dispatch(Stream& stream);
  /// Stores `size` body bytes just received for `stream`, or drops them.
  void store_body(Stream& stream, const std::uint8_t* data, std::size_t size);
  /// Queues a response head whose fields are `headers`, and its body.
  void submit(Stream& stream, const nghttp2_nv* headers, std::size_t count, Body body);
  /// Fills the texts of the reply head of `stream` and queues it with its body.
  void submit_head(Stream& stream, Response& response);
  /// The connection error for a HEADERS frame on a stream id that is not above every opened one, if any.
  std::uint32_t check_old_stream_headers(std::int32_t stream_id) const;
  /// False when the client has spent its stream resets.
  bool take_reset_allowance();

  Http2Memory library_memory_;  // nghttp2's allocator: it outlives the session
  nghttp2_session* session_ = nullptr;
  RequestCallback on_request_;
  StreamMemory* stream_memory_;
  std::vector<std::unique_ptr<Stream>> in_use_;  // known to nghttp2 or held by a task
  std::vector<std::unique_ptr<Stream>> free_;    // ready for reuse, at most MAX_CONCURRENT_STREAMS
  Stream* heading_ = nullptr;                    // the stream whose head came last, while nghttp2 knows it
  std::int32_t highest_stream_id_ = 0;
  /// Ids of the streams closed last, negated for those that were reset; made at the first close, so
  /// that a connection that has opened no stream holds none.
  std::unique_ptr<std::array<std::int32_t, CLOSED_STREAM_MEMORY>> closed_;
  std::size_t closed_next_ = 0;
  /// The error code of the GOAWAY that a callback asked for.
  std::uint32_t pending_goaway_ = NGHTTP2_NO_ERROR;
  Clock::time_point now_ = Clock::now();
  double reset_allowance_ = RESET_BURST;
  Clock::time_point reset_checked_ = now_;
};

}  // namespace morvane::http
