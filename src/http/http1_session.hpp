#pragma once

#include <llhttp.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/limits.hpp"
#include "http/message.hpp"

namespace morvane::http {

/// One HTTP/1.0 or HTTP/1.1 connection's protocol state: bytes in, events and bytes out.
/// It does no I/O; the connection feeds it what the socket read and writes what it encodes.
class Http1Session {
 public:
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
  std::span<char> prepare(std::size_t at_least = READ_BUFFER_SIZE);
  void commit(std::size_t size) noexcept;
  /// Appends bytes (equivalent to prepare + copy + commit).
  void receive(std::string_view bytes);
  /// Gives back what waiting for more input does not need: the read buffer once every byte in it
  /// is parsed, and the last request's state between requests.
  void release_idle_memory() noexcept;

  /// Parses buffered bytes up to the next event.
  Event next();

  /// The head of the current request (valid from head_complete until the next request).
  const Request& request() const noexcept { return message_.request; }
  /// Whether the connection may serve another request after this one.
  bool keep_alive() const noexcept { return keep_alive_; }
  /// Whether the request asked for "100 Continue" before sending its body.
  bool expects_continue() const noexcept { return message_.expects_continue; }
  /// Whether the current message's body has been parsed to its end.
  bool body_complete() const noexcept { return message_.body_complete; }
  /// The announced body length, when the request has a Content-Length.
  std::optional<std::size_t> content_length() const noexcept { return message_.content_length; }
  /// Body bytes of the current request parsed so far, stored or not.
  std::size_t body_received() const noexcept { return message_.body_received; }

  /// Memory that the unfinished request head holds (the room of its texts), 0 when no head is open.
  std::size_t head_memory() const noexcept;
  /// Bytes the session holds (its input, the head, the stored body) once a read has `room` bytes
  /// of room in it.
  std::size_t memory(std::size_t room) const noexcept;
  /// Whether no byte of a next request has arrived: the connection waits with nothing in progress.
  bool between_requests() const noexcept {
    return !message_.in_head && parsed_ == filled_ && message_.body_complete;
  }

  /// Sets what happens to the body bytes parsed from now on; stored bytes go to body().
  void set_body_mode(BodyMode mode) noexcept { message_.body_mode = mode; }
  std::string& body() noexcept { return message_.body; }

  /// Whether the interim "100 Continue" must go out before the body is read.
  bool continue_needed() const noexcept { return message_.expects_continue && !message_.body_complete; }
  /// Notes that "100 Continue" was sent: the client sends its body.
  void note_continue_sent() noexcept { message_.continue_sent = true; }
  /// Notes that the body cannot be read to its end (too large, malformed, or the peer went away):
  /// the connection ends after this request.
  void give_up_body() noexcept { message_.body_given_up = true; }
  /// Whether what the handler left of the body can and should be read and dropped after the reply.
  bool can_finish() const noexcept;
  /// Whether the body received so far is still small enough to be dropped.
  bool within_discard_limit() const noexcept { return message_.body_received <= DISCARDED_BODY_LIMIT; }
  /// Parses the body bytes that have already arrived (dropping them), without waiting for more;
  /// false when they are malformed, so that the reply is the parse failure instead.
  bool settle_buffered_body();

  /// The status of the reply to a failed parse (400, 414 or 431), or 405 for a method token that
  /// the parser does not know (it cannot frame the rest of such a request).
  unsigned error_status() const noexcept { return error_status_; }
  /// The description of the failure, for a body read error.
  std::string_view error_text() const noexcept { return error_text_; }

  /// The bytes of a response to the current request; `keep_alive` false marks the last one. A shared
  /// body is not among them: it is sent from its pieces after them (see shared_body_follows).
  std::string encode_response(const Response& response, bool keep_alive) const;
  /// The same into `out`, replacing what it held (its capacity is reused), dated at `now`.
  void encode_response(const Response& response, bool keep_alive, std::string& out,
                       std::chrono::steady_clock::time_point now) const;
  /// Whether the response's shared body is to be sent after the bytes of encode_response.
  bool shared_body_follows(const Response& response) const noexcept {
    return response.body.is_shared() && !message_.request.is_head();
  }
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
  /// The parser's callbacks, the same for every session.
  static const llhttp_settings_t& parser_settings() noexcept;

  /// The state of one request, from its first byte to the first byte of the next.
  struct Message {
    Request request;
    bool in_head = false;         // between the first byte of a request and the end of its head
    bool field_done = false;      // the last header's value has ended
    bool line_start = false;      // the last head byte parsed ended a line
    bool method_open = false;     // the method token of the current request may go on
    std::size_t method_size = 0;  // bytes of the method token seen so far
    bool expects_continue = false;
    bool continue_sent = false;  // "100 Continue" went out: the client sends its body
    bool body_given_up = false;  // the body cannot be read to its end: the connection ends
    bool body_complete = false;
    std::optional<std::size_t> content_length;
    std::size_t body_received = 0;
    BodyMode body_mode = BodyMode::discard;
    std::string body;
  };

  /// One pass of the parser over the unparsed input: the event it ends with, or nullopt when
  /// another pass must follow.
  std::optional<Event> parse_pass();
  /// The failure (or the wait for more of a refused method) after a pass that ended with `status`
  /// having consumed `parsed`; nullopt when the pass went well.
  std::optional<Event> check_pass(llhttp_errno_t status, std::string_view parsed, bool head_pass);
  /// Follows the rest of a method token that the parser refused.
  Event continue_refused_method();
  /// Starts the state of a request at its first byte.
  void begin_message();
  void fail(unsigned status, std::string text);
  /// Whether the value being parsed belongs to a field whose name has arrived.
  bool field_is_open() const noexcept;
  int refuse_nameless_field();
  void scan_method(std::string_view bytes) noexcept;
  Event refuse_method();
  void check_line_starts(std::string_view head_bytes);
  /// Moves the scheme and authority of an absolute-form target into the request's authority.
  void split_absolute_target();

  llhttp_t parser_{};

  std::string input_;  // bytes received; only the first filled_ are meaningful
  std::size_t filled_ = 0;
  std::size_t parsed_ = 0;  // bytes of input_ already handed to the parser

  Message message_;
  char method_end_ = '\0';            // the byte that ended the method token
  bool method_refused_ = false;       // the parser refused the method; its token is still arriving
  Event pending_ = Event::need_more;  // set by a callback that paused the parser
  bool message_begun_ = false;        // the parser paused at the first byte of a request
  std::size_t stream_offset_ = 0;     // bytes parsed since the connection opened
  std::size_t head_start_ = 0;        // stream offset where the current head began
  bool keep_alive_ = true;
  bool http10_ = false;

  unsigned error_status_ = 0;
  std::string error_text_;
};

}  // namespace morvane::http
