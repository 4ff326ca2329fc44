#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace morvane::http {

/// The 24-byte client connection preface that opens an HTTP/2 connection by prior knowledge.
inline constexpr std::string_view HTTP2_CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// One HTTP/2 connection's protocol state over nghttp2: bytes in, callbacks, bytes out. No I/O.
/// Requests that the handler answers at once are answered inside `receive`; the others are handed
/// to the request callback.
class Http2Session {
 public:
  static constexpr std::uint32_t INITIAL_WINDOW_SIZE = 1048576;
  static constexpr std::uint32_t MAX_FRAME_SIZE = 16384;
  /// Streams served at once on one connection; each may hold a body in memory.
  static constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
  /// Body bytes a stream keeps before its handler asks for them.
  static constexpr std::size_t DEFAULT_BODY_LIMIT = 1024 * 1024;
  /// Header fields of one request, pseudo-headers aside: the HTTP/1 bound.
  static constexpr std::size_t MAX_HEADER_FIELDS = 100;
  /// Bytes of names and values of one request's header list: the HTTP/1 head bound.
  static constexpr std::size_t MAX_HEADER_BYTES = 8192 + 100 * 4096;
  /// CONTINUATION frames after one HEADERS: enough for a literal list of MAX_HEADER_BYTES.
  static constexpr std::size_t MAX_CONTINUATIONS =
      (MAX_HEADER_BYTES + MAX_HEADER_FIELDS * 8) / MAX_FRAME_SIZE + 1;
  /// Stream resets a client may send at once, and how many more it earns per second.
  static constexpr std::uint32_t RESET_BURST = 1000;
  static constexpr std::uint32_t RESET_RATE_PER_SECOND = 33;
  /// Recently closed streams remembered to tell a late HEADERS from one that goes backwards.
  static constexpr std::size_t CLOSED_STREAM_MEMORY = 2 * MAX_CONCURRENT_STREAMS;

  /// One request stream, taken from the session's pool. A deferred request's task holds it
  /// until `release`, which may be after the stream closed.
  struct Stream {
    std::int32_t id = 0;
    Request request;
    std::size_t header_fields = 0;
    std::size_t header_bytes = 0;
    bool head_too_large = false;  ///< a header bound was crossed: nothing more is stored
    bool keeps_body = true;       ///< false: body bytes are dropped as they arrive
    std::string body;
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    bool body_complete = false;
    bool body_too_large = false;
    bool closed = false;  ///< reset, finished or the connection ended: nothing more is sent or received
    /// Called whenever body data, the end of the body or the stream's close arrives.
    std::function<void()> on_progress;

    std::string response_body;
    std::size_t response_sent = 0;

   private:
    friend class Http2Session;
    bool in_session = false;  // nghttp2 still knows the stream
    bool held = false;        // a deferred request's task still uses it
    std::size_t slot = 0;     // index in in_use_
  };

  /// Called once per request that the handler did not answer at once; `release` it when done.
  using RequestCallback = std::function<void(Stream&)>;

  Http2Session(const RequestHandler& handler, RequestCallback on_request);
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;
  ~Http2Session();

  /// Feeds received bytes; false on a connection error (a GOAWAY is queued: send the output, then close).
  bool receive(std::string_view bytes);
  /// Appends every frame that is ready to go to `out`.
  void collect_output(std::string& out);
  /// Queues the response of an open stream.
  void submit_response(Stream& stream, Response response);
  /// Gives back a stream handed to the request callback.
  void release(Stream& stream);
  /// Marks every stream closed and wakes those that wait for a body: the connection has ended.
  void close_streams();
  /// Resets an open stream with the HTTP/2 error `error_code`; the connection goes on.
  void reset_stream(Stream& stream, std::uint32_t error_code);
  /// False once both sides are done with the connection.
  bool wants_io() const noexcept;

 private:
  /// How a recently closed stream ended.
  struct ClosedStream {
    std::int32_t id = 0;
    bool reset = false;
  };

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
  Stream& acquire(std::int32_t stream_id);
  void recycle(Stream& stream);
  void dispatch(Stream& stream);
  /// The connection error for a HEADERS frame on a stream id that is not above every opened one, if any.
  std::uint32_t check_old_stream_headers(std::int32_t stream_id) const;
  /// False when the client has spent its stream resets.
  bool take_reset_allowance();

  nghttp2_session* session_ = nullptr;
  const RequestHandler& handler_;
  RequestCallback on_request_;
  std::vector<std::unique_ptr<Stream>> in_use_;  // known to nghttp2 or held by a task
  std::vector<std::unique_ptr<Stream>> free_;    // ready for reuse, at most MAX_CONCURRENT_STREAMS
  std::int32_t highest_stream_id_ = 0;
  std::array<ClosedStream, CLOSED_STREAM_MEMORY> closed_{};
  std::size_t closed_next_ = 0;
  /// The error code of the GOAWAY that a callback asked for.
  std::uint32_t pending_goaway_ = NGHTTP2_NO_ERROR;
  double reset_allowance_ = RESET_BURST;
  std::chrono::steady_clock::time_point reset_checked_ = std::chrono::steady_clock::now();
};

}  // namespace morvane::http
