#pragma once

#include "http/message.hpp"

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvane::http {

/// The 24-byte client connection preface that opens an HTTP/2 connection by prior knowledge.
inline constexpr std::string_view HTTP2_CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// One HTTP/2 connection's protocol state over nghttp2: bytes in, callbacks, bytes out. No I/O.
class Http2Session {
 public:
  static constexpr std::uint32_t INITIAL_WINDOW_SIZE = 1048576;
  static constexpr std::uint32_t MAX_FRAME_SIZE = 16384;
  static constexpr std::uint32_t MAX_HEADER_LIST_SIZE = 16777216;
  /// Streams served at once on one connection; each may hold a body in memory.
  static constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
  /// Body bytes a stream keeps before its handler asks for them.
  static constexpr std::size_t DEFAULT_BODY_LIMIT = 1024 * 1024;

  /// One request stream; shared with the task that serves it, which may outlive the stream.
  struct Stream {
    std::int32_t id = 0;
    Request request;
    std::string body;
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    bool body_complete = false;
    bool body_too_large = false;
    bool closed = false;  ///< reset or finished: nothing more will be sent or received
    /// Called whenever body data, the end of the body or the stream's close arrives.
    std::function<void()> on_progress;

    std::string response_body;
    std::size_t response_sent = 0;
  };

  /// Called once per request, when its head is complete.
  using RequestCallback = std::function<void(std::shared_ptr<Stream>)>;

  explicit Http2Session(RequestCallback on_request);
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;
  ~Http2Session();

  /// Feeds received bytes; false on a connection error (send the output, then close).
  bool receive(std::string_view bytes);
  /// Appends every frame that is ready to go to `out`.
  void collect_output(std::string& out);
  /// Queues the response of an open stream.
  void submit_response(Stream& stream, Response response);
  /// False once both sides are done with the connection.
  bool wants_io() const noexcept;

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data);
  static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  Stream* find(std::int32_t stream_id);

  nghttp2_session* session_ = nullptr;
  RequestCallback on_request_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace morvane::http
