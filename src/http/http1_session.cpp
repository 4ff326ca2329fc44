/*
 * Turns the bytes of one HTTP/1.x connection into requests and encodes the replies to them. Bytes
 * enter an input buffer through prepare() and commit(), or through receive(); next() then runs the
 * llhttp parser over the unparsed part. The parser callbacks fill the current Message, and three
 * of them pause it (message begin, head complete, message complete), so next() can return one
 * event at a time. While the head is parsed, the session enforces its own bounds: head size,
 * target length, header count, method token, line folding and transfer coding. The first failure
 * stays recorded, and error_response() turns it into a reply.
 */
#include "http/http1_session.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "http/http_date.hpp"

namespace morvane::http {

namespace {

// Statuses not listed get an empty phrase, so their status line ends with the code and a space.
std::string_view reason_phrase(unsigned status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

// error_response() passes false, so error replies always carry HTTP/1.1.
void append_status_line(std::string& out, bool http10, unsigned status) {
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append(digits, end);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
}

/// Whether `c` may appear in a token (RFC 9110 section 5.6.2), such as a method name.
bool is_token_char(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// SP and HT are the only bytes whose presence at the start of a head line marks obsolete folding.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

/// Body of the reply to a method token that the parser does not know; the route table says the same.
constexpr std::string_view METHOD_NOT_ALLOWED_BODY = "HTTP method not allowed";
constexpr std::string_view METHOD_NOT_ALLOWED_TYPE = "text/plain; charset=utf-8";

void append_lowercase(std::string& out, std::string_view text) {
  for (char c : text) out += ascii_lower(c);
}

// Both lines are written on every reply; the caller supplies the date text.
void append_size_and_date(std::string& out, std::size_t content_length, std::string_view date) {
  out += "content-length: ";
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, content_length).ptr;
  out.append(digits, end);
  out += "\r\ndate: ";
  out += date;
  out += "\r\n";
}

}  // namespace

// The parser keeps a pointer to this session for self(), so the session has to stay at this
// address while the parser is used.
Http1Session::Http1Session() {
  llhttp_init(&parser_, HTTP_REQUEST, &parser_settings());
  parser_.data = this;
}

// Built once and shared by every session; each callback finds its session through parser->data.
const llhttp_settings_t& Http1Session::parser_settings() noexcept {
  static const llhttp_settings_t settings = [] {
    llhttp_settings_t callbacks;
    llhttp_settings_init(&callbacks);
    callbacks.on_message_begin = &on_message_begin;
    callbacks.on_url = &on_url;
    callbacks.on_header_field = &on_header_field;
    callbacks.on_header_value = &on_header_value;
    callbacks.on_header_value_complete = [](llhttp_t* parser) {
      auto& s = self(parser);
      // A value with no open field would otherwise be appended to the previous header.
      if (!s.field_is_open()) return s.refuse_nameless_field();
      s.message_.field_done = true;  // the next field text starts a new header, even after an empty value
      return 0;
    };
    callbacks.on_headers_complete = &on_headers_complete;
    callbacks.on_body = &on_body;
    callbacks.on_message_complete = &on_message_complete;
    return callbacks;
  }();
  return settings;
}

Http1Session& Http1Session::self(llhttp_t* parser) noexcept {
  return *static_cast<Http1Session*>(parser->data);
}

// Example: with filled_ 100 and parsed_ 60, the 40 unparsed bytes move to the front and the room
// starts at offset 40. With parsed_ 30, nothing moves and the room starts at offset 100. The span
// is exactly `at_least` bytes long.
std::span<char> Http1Session::prepare(std::size_t at_least) {
  if (parsed_ == filled_) {
    filled_ = 0;
    parsed_ = 0;
  } else if (parsed_ > 0 && parsed_ >= filled_ / 2) {
    std::memmove(input_.data(), input_.data() + parsed_, filled_ - parsed_);
    filled_ -= parsed_;
    parsed_ = 0;
  }
  // The buffer only grows: no read pays for clearing memory it is about to overwrite.
  if (input_.size() < filled_ + at_least) input_.resize(filled_ + at_least);
  return {input_.data() + filled_, at_least};
}

// `size` counts the bytes written into the span from the last prepare(), and must not exceed it.
void Http1Session::commit(std::size_t size) noexcept { filled_ += size; }

// The head's strings count only until the head is complete; after that the request belongs to
// whoever serves it.
std::size_t Http1Session::head_memory() const noexcept {
  if (!message_.in_head) return 0;
  const Request& request = message_.request;
  std::size_t bytes = request.target.capacity() + request.headers.capacity() * sizeof(Header);
  for (const Header& header : request.headers) bytes += header.name.capacity() + header.value.capacity();
  return bytes;
}

std::size_t Http1Session::memory(std::size_t room) const noexcept {
  // prepare() moves the unparsed bytes to the front when that frees half the buffer or more.
  const std::size_t kept = parsed_ > 0 && parsed_ >= filled_ / 2 ? filled_ - parsed_ : filled_;
  // Predicts the capacity after prepare(room). Example: filled_ 100, parsed_ 60, room 4096 gives
  // max(capacity, 4136). A room of 0 means that no read buffer is kept.
  const std::size_t input = room == 0 ? input_.capacity() : std::max(input_.capacity(), kept + room);
  return input + head_memory() + message_.body.capacity();
}

// The input is freed only when no unparsed byte is left, and the message only after its body ended
// and before a new head began.
void Http1Session::release_idle_memory() noexcept {
  if (parsed_ == filled_) {
    std::string().swap(input_);
    filled_ = 0;
    parsed_ = 0;
  }
  if (message_.body_complete && !message_.in_head) message_ = Message{};
}

void Http1Session::receive(std::string_view bytes) {
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// A recorded failure is sticky. After a refused method, the parser is no longer run, and further
// bytes only extend the method scan.
Http1Session::Event Http1Session::next() {
  if (error_status_ != 0) return Event::failed;
  if (method_refused_) return continue_refused_method();
  for (;;) {
    if (const std::optional<Event> event = parse_pass()) return *event;
  }
}

// Each pass starts at need_more; the pausing callbacks overwrite pending_ with their event.
std::optional<Http1Session::Event> Http1Session::parse_pass() {
  const char* data = input_.data() + parsed_;
  const std::size_t length = filled_ - parsed_;
  pending_ = Event::need_more;
  message_begun_ = false;
  // The method token is followed here, not by the parser, which stops at the first unknown byte.
  if (message_.method_open) scan_method({data, length});
  const bool head_pass = message_.in_head;
  // A zero-length pass still matters right after a pause: it completes a bodiless message.
  const llhttp_errno_t status = llhttp_execute(&parser_, data, length);
  std::size_t consumed = length;
  if (status == HPE_PAUSED) {
    // On a pause, only the bytes up to the pause position count as consumed; llhttp_resume() lets
    // the next pass go on from there.
    consumed = static_cast<std::size_t>(llhttp_get_error_pos(&parser_) - data);
    llhttp_resume(&parser_);
  }
  parsed_ += consumed;
  stream_offset_ += consumed;
  // Records the stream offset at which this message's bytes start, for the head-size bound.
  if (message_begun_) head_start_ = stream_offset_;

  if (auto failed = check_pass(status, {data, consumed}, head_pass)) return failed;
  if (message_begun_) return std::nullopt;  // paused only to note where the head starts
  if (pending_ != Event::need_more) return pending_;
  // No event yet and no unparsed bytes left: more input is needed. Otherwise the loop in next()
  // runs another pass.
  if (parsed_ == filled_) return Event::need_more;
  return std::nullopt;
}

// A callback that returned HPE_USER has already recorded its reason, so error_status_ is checked
// before the parser's status.
std::optional<Http1Session::Event> Http1Session::check_pass(llhttp_errno_t status, std::string_view parsed,
                                                            bool head_pass) {
  if (error_status_ != 0) return Event::failed;
  if (status == HPE_INVALID_METHOD) {
    method_refused_ = true;
    return refuse_method();
  }
  if (status != HPE_OK && status != HPE_PAUSED) {
    const char* reason = llhttp_get_error_reason(&parser_);
    fail(400, reason != nullptr ? reason : "invalid request");
    return Event::failed;
  }
  if (head_pass) check_line_starts(parsed);
  if (error_status_ != 0) return Event::failed;
  if ((message_.in_head || pending_ == Event::head_complete) &&
      stream_offset_ - head_start_ > MAX_HEAD_SIZE) {
    fail(431, "request head too large");
    return Event::failed;
  }
  return std::nullopt;
}

// Everything buffered is consumed as method bytes, so the offset keeps advancing and
// refuse_method() can apply its size bound.
Http1Session::Event Http1Session::continue_refused_method() {
  const std::string_view rest(input_.data() + parsed_, filled_ - parsed_);
  scan_method(rest);
  parsed_ = filled_;
  stream_offset_ += rest.size();
  return refuse_method();
}

// Counts token characters until the first byte that is not one, and records that byte for
// refuse_method().
void Http1Session::scan_method(std::string_view bytes) noexcept {
  for (const char c : bytes) {
    if (!message_.method_open) return;
    if (is_token_char(c)) {
      ++message_.method_size;
    } else {
      message_.method_open = false;
      method_end_ = c;
    }
  }
}

// Example: "FOO /" scans 3 token bytes ended by a space, which gives 405. "FO\t" ends on a tab,
// which gives 400. A token still open waits for more bytes unless it is already longer than a head
// may be.
Http1Session::Event Http1Session::refuse_method() {
  if (message_.method_size > MAX_HEAD_SIZE) {
    fail(431, "request head too large");
  } else if (message_.method_open) {
    return Event::need_more;
  } else if (message_.method_size > 0 && method_end_ == ' ') {
    fail(405, "unknown method");
  } else {
    fail(400, "invalid method");
  }
  return Event::failed;
}

void Http1Session::check_line_starts(std::string_view head_bytes) {
  // The parser accepts obsolete line folding (a line that starts with SP or HT); it is refused.
  if (head_bytes.empty()) return;
  // line_start carries over from the previous pass, so a fold whose newline ended one pass is
  // still caught when the next pass begins with a blank.
  bool folded = message_.line_start && is_blank(head_bytes.front());
  for (std::size_t at = head_bytes.find('\n');
       !folded && at != std::string_view::npos && at + 1 < head_bytes.size();
       at = head_bytes.find('\n', at + 1)) {
    folded = is_blank(head_bytes[at + 1]);
  }
  message_.line_start = head_bytes.back() == '\n';
  if (folded) fail(400, "obsolete line folding");
}

void Http1Session::split_absolute_target() {
  std::string& target = message_.request.target;
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() < scheme.size() ||
        !ascii_iequals(std::string_view(target).substr(0, scheme.size()), scheme)) {
      continue;
    }
    const std::size_t authority_end = std::min(target.find_first_of("/?", scheme.size()), target.size());
    message_.request.authority.assign(target, scheme.size(), authority_end - scheme.size());
    target.erase(0, authority_end);
    if (!target.starts_with('/')) target.insert(0, 1, '/');
    return;
  }
}

// The first failure wins; later ones keep its status and text.
void Http1Session::fail(unsigned status, std::string text) {
  if (error_status_ == 0) {
    error_status_ = status;
    error_text_ = std::move(text);
  }
}

void Http1Session::begin_message() {
  // A fresh state, but the header list keeps its room: most requests of a connection look alike.
  Headers headers = std::move(message_.request.headers);
  headers.clear();
  message_ = Message{};
  // The head starts here: its bytes are bounded and its method token is followed.
  message_.in_head = true;
  message_.method_open = true;
  message_.request.headers = std::move(headers);
}

int Http1Session::on_message_begin(llhttp_t* parser) {
  auto& s = self(parser);
  s.begin_message();
  s.message_begun_ = true;
  // Pausing hands control back to parse_pass() so it can record head_start_.
  return HPE_PAUSED;
}

int Http1Session::on_url(llhttp_t* parser, const char* at, std::size_t length) {
  auto& s = self(parser);
  // The target may arrive in several pieces, so the bound applies to the accumulated size.
  // HPE_USER stops the parser, and check_pass() reports the recorded failure.
  if (s.message_.request.target.size() + length > MAX_TARGET_SIZE) {
    s.fail(414, "request target too long");
    return HPE_USER;
  }
  s.message_.request.target.append(at, length);
  return 0;
}

int Http1Session::on_header_field(llhttp_t* parser, const char* at, std::size_t length) {
  auto& s = self(parser);
  Headers& headers = s.message_.request.headers;
  // The name may also arrive in pieces: a new header begins only on the first field or after a
  // completed value.
  if (headers.empty() || s.message_.field_done) {
    if (headers.size() == MAX_HEADER_FIELDS) {
      s.fail(431, "too many header fields");
      return HPE_USER;
    }
    headers.emplace_back();
    s.message_.field_done = false;
  }
  headers.back().name.append(at, length);
  return 0;
}

int Http1Session::on_header_value(llhttp_t* parser, const char* at, std::size_t length) {
  auto& s = self(parser);
  if (!s.field_is_open()) return s.refuse_nameless_field();
  s.message_.request.headers.back().value.append(at, length);
  return 0;
}

bool Http1Session::field_is_open() const noexcept {
  const Headers& headers = message_.request.headers;
  return !headers.empty() && !message_.field_done && !headers.back().name.empty();
}

int Http1Session::refuse_nameless_field() {
  // The parser lets a line that starts with ":" through; its value must not join another field.
  fail(400, "empty header field name");
  return HPE_USER;
}

int Http1Session::on_headers_complete(llhttp_t* parser) {
  auto& s = self(parser);
  // Only 1.0 and 1.1 are accepted.
  if (parser->http_major != 1 || parser->http_minor > 1) {
    s.fail(400, "unsupported HTTP version");
    return HPE_USER;
  }
  // The parser reports a final coding other than chunked only after this callback.
  if ((parser->flags & F_TRANSFER_ENCODING) != 0 && (parser->flags & F_CHUNKED) == 0) {
    s.fail(400, "transfer coding other than chunked");
    return HPE_USER;
  }
  Message& message = s.message_;
  message.in_head = false;
  s.http10_ = parser->http_minor == 0;
  s.split_absolute_target();
  message.request.method = llhttp_method_name(static_cast<llhttp_method_t>(parser->method));
  s.keep_alive_ = llhttp_should_keep_alive(parser) != 0;
  // An Expect header on an HTTP/1.0 request is ignored.
  if (const auto* expect = message.request.find_header("expect"); expect && !s.http10_) {
    message.expects_continue = ascii_iequals(*expect, "100-continue");
  }
  if ((parser->flags & F_CONTENT_LENGTH) != 0)
    message.content_length = static_cast<std::size_t>(parser->content_length);
  s.pending_ = Event::head_complete;
  // Pausing returns head_complete before any body byte is parsed, so the caller can choose the
  // body mode first.
  return HPE_PAUSED;
}

int Http1Session::on_body(llhttp_t* parser, const char* at, std::size_t length) {
  auto& s = self(parser);
  // body_received counts every byte, including the ones that discard mode drops.
  s.message_.body_received += length;
  if (s.message_.body_mode == BodyMode::store) s.message_.body.append(at, length);
  return 0;
}

int Http1Session::on_message_complete(llhttp_t* parser) {
  auto& s = self(parser);
  s.message_.body_complete = true;
  s.pending_ = Event::message_complete;
  return HPE_PAUSED;
}

// Whether the rest of the body can be read and dropped so that the connection can serve another
// request.
bool Http1Session::can_finish() const noexcept {
  if (message_.body_given_up) return false;
  if (message_.body_complete) return true;
  // The client waits for "100 Continue" that was never sent: it may or may not send the body.
  if (message_.expects_continue && !message_.continue_sent) return false;
  if (message_.content_length && *message_.content_length > DISCARDED_BODY_LIMIT) return false;
  return within_discard_limit();
}

// Parses, in discard mode, only the body bytes already buffered. It returns false only when they
// fail to parse; a body that cannot be finished is left untouched.
bool Http1Session::settle_buffered_body() {
  if (!can_finish()) return true;
  set_body_mode(BodyMode::discard);
  while (!message_.body_complete) {
    const Event event = next();
    if (event == Event::failed) return false;
    if (event == Event::need_more) break;
  }
  return true;
}

std::string Http1Session::encode_response(const Response& response, bool keep_alive) const {
  std::string out;
  encode_response(response, keep_alive, out, std::chrono::steady_clock::now());
  return out;
}

void Http1Session::encode_response(const Response& response, bool keep_alive, std::string& out,
                                   std::chrono::steady_clock::time_point now) const {
  out.clear();
  // Reserves room for a typical head plus an inline body.
  out.reserve(160 + response.body.inline_text().size());
  append_status_line(out, http10_, response.status);
  if (!response.content_type.empty()) {
    out += "content-type: ";
    out += response.content_type;
    out += "\r\n";
  }
  for (const auto& header : response.headers) {
    append_lowercase(out, header.name);
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  append_size_and_date(out, response.body.size(), http_date_at(now));
  // A connection header is written only when the choice differs from the version's default.
  if (http10_ && keep_alive) out += "connection: keep-alive\r\n";
  if (!http10_ && !keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  // A reply to HEAD keeps the body's content-length but sends no body bytes.
  if (message_.request.is_head()) return;
  out += response.body.inline_text();
}

std::string Http1Session::error_response() const {
  std::string out;
  append_status_line(out, false, error_status_);
  // Only a 405 gets a body; every other error is sent with a length of 0.
  const std::string_view body = error_status_ == 405 ? METHOD_NOT_ALLOWED_BODY : std::string_view();
  if (!body.empty()) {
    out += "content-type: ";
    out += METHOD_NOT_ALLOWED_TYPE;
    out += "\r\n";
  }
  append_size_and_date(out, body.size(), http_date_now());
  out += "\r\n";
  out += body;
  return out;
}

std::string_view Http1Session::continue_response() noexcept { return "HTTP/1.1 100 Continue\r\n\r\n"; }

}  // namespace morvane::http
