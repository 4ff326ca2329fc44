#pragma once

#include <llhttp.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace morvane::http {

/// One HTTP/1.0 or HTTP/1.1 connection's protocol state: bytes in, events and bytes out.
/// It does no I/O; the connection feeds it what the socket read and writes what it encodes.
class Http1Session {
 public:
  /// Largest request head: 8,192 bytes of read buffer plus 100 header lines of 4,096.
  static constexpr std::size_t MAX_HEAD_SIZE = 8192 + 100 * 4096;
  /// Most header fields in one request head.
  static constexpr std::size_t MAX_HEADER_FIELDS = 100;
  /// Longest request target.
  static constexpr std::size_t MAX_TARGET_SIZE = 65534;
  /// How much room a read is offered at least.
  static constexpr std::size_t READ_CHUNK_SIZE = 16 * 1024;

  enum class Event {
    need_more,         ///< every buffered byte is parsed: read more
    head_complete,     ///< request() holds a new request head
    message_complete,  ///< the body of the current request has ended
    failed,            ///< malformed or refused input: send error_response() and close
  };

  /// What happens to body bytes as they are parsed.
  enum class BodyMode { discard, store };

  Http1Session();
  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  /// Room for the next read; commit() says how much of it was filled.
  std::span<char> prepare(std::size_t at_least = READ_CHUNK_SIZE);
  void commit(std::size_t size) noexcept;
  /// Appends bytes (equivalent to prepare + copy + commit).
  void receive(std::string_view bytes);

  /// Parses buffered bytes up to the next event.
  Event next();

  /// The head of the current request (valid from head_complete until the next request).
  const Request& request() const noexcept { return request_; }
  /// Whether the connection may serve another request after this one.
  bool keep_alive() const noexcept { return keep_alive_; }
  /// Whether the request asked for "100 Continue" before sending its body.
  bool expects_continue() const noexcept { return expects_continue_; }
  /// Whether the current message's body has been parsed to its end.
  bool body_complete() const noexcept { return body_complete_; }
  /// The announced body length, when the request has a Content-Length.
  std::optional<std::size_t> content_length() const noexcept { return content_length_; }
  /// Body bytes of the current request parsed so far, stored or not.
  std::size_t body_received() const noexcept { return body_received_; }

  /// Sets what happens to the body bytes parsed from now on; stored bytes go to body().
  void set_body_mode(BodyMode mode) noexcept { body_mode_ = mode; }
  std::string& body() noexcept { return body_; }

  /// The status of the reply to a failed parse (400, 414 or 431), or 405 for a method token that
  /// the parser does not know (it cannot frame the rest of such a request).
  unsigned error_status() const noexcept { return error_status_; }
  /// The description of the failure, for a body read error.
  std::string_view error_text() const noexcept { return error_text_; }

  /// The bytes of a response to the current request; `keep_alive` false marks the last one.
  std::string encode_response(const Response& response, bool keep_alive) const;
  /// The same into `out`, replacing what it held (its capacity is reused).
  void encode_response(const Response& response, bool keep_alive, std::string& out) const;
  /// The bytes of the reply to a failed parse.
  std::string error_response() const;
  /// The interim response that invites the body.
  static std::string_view continue_response() noexcept;

 private:
  static int on_message_begin(llhttp_t* parser);
  static int on_url(llhttp_t* parser, const char* at, std::size_t length);
  static int on_header_field(llhttp_t* parser, const char* at, std::size_t length);
  static int on_header_value(llhttp_t* parser, const char* at, std::size_t length);
  static int on_headers_complete(llhttp_t* parser);
  static int on_body(llhttp_t* parser, const char* at, std::size_t length);
  static int on_message_complete(llhttp_t* parser);
  static Http1Session& self(llhttp_t* parser) noexcept;

  void fail(unsigned status, std::string text);
  /// Whether the value being parsed belongs to a field whose name has arrived.
  bool field_is_open() const noexcept;
  int refuse_nameless_field();
  void scan_method(std::string_view bytes) noexcept;
  Event refuse_method();
  void check_line_starts(std::string_view head_bytes);
  /// Moves the scheme and authority of an absolute-form target into request_.authority.
  void split_absolute_target();

  llhttp_settings_t settings_{};
  llhttp_t parser_{};

  std::string input_;  // bytes received; only the first filled_ are meaningful
  std::size_t filled_ = 0;
  std::size_t parsed_ = 0;  // bytes of input_ already handed to the parser

  Request request_;
  bool in_head_ = false;              // between the first byte of a request and the end of its head
  bool field_done_ = false;           // the last header's value has ended
  bool line_start_ = false;           // the last head byte parsed ended a line
  bool method_open_ = false;          // the method token of the current request may go on
  std::size_t method_size_ = 0;       // bytes of the method token seen so far
  char method_end_ = '\0';            // the byte that ended the method token
  bool method_refused_ = false;       // the parser refused the method; its token is still arriving
  Event pending_ = Event::need_more;  // set by a callback that paused the parser
  bool message_begun_ = false;        // the parser paused at the first byte of a request
  std::size_t stream_offset_ = 0;     // bytes parsed since the connection opened
  std::size_t head_start_ = 0;        // stream offset where the current head began
  bool keep_alive_ = true;
  bool expects_continue_ = false;
  bool body_complete_ = false;
  bool http10_ = false;
  std::optional<std::size_t> content_length_;
  std::size_t body_received_ = 0;
  BodyMode body_mode_ = BodyMode::discard;
  std::string body_;

  unsigned error_status_ = 0;
  std::string error_text_;
};

}  // namespace morvane::http
