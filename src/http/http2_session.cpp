#include "http/http2_session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/http_date.hpp"

namespace morvane::http {

namespace {

/// A field that nghttp2 encodes from `name` and `value` in place: both outlive the frame's sending.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

/// Makes `object` anew from `args` where it lies: assigning a temporary would pass it through the
/// stack, a stall on every request.
template <class T, class... Args>
void remake(T& object, Args&&... args) noexcept {
  static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
  std::destroy_at(&object);
  std::construct_at(&object, std::forward<Args>(args)...);
}

std::string_view as_view(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

bool is_request_head(const nghttp2_frame* frame) noexcept {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

/// The GOAWAY error code for a connection error that nghttp2 reports without sending one.
std::uint32_t goaway_code(long error) noexcept {
  switch (error) {
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_HEADER_COMP:
      return NGHTTP2_COMPRESSION_ERROR;
    case NGHTTP2_ERR_NOMEM:
    case NGHTTP2_ERR_CALLBACK_FAILURE:
      return NGHTTP2_INTERNAL_ERROR;
    default:
      return NGHTTP2_PROTOCOL_ERROR;
  }
}

/// A content-length value; nghttp2 has refused malformed ones and those past 2^63 - 1.
std::optional<std::size_t> parse_length(std::string_view value) noexcept {
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

void give_back_if_large(std::string& text) {
  if (text.capacity() > POOLED_BODY_CAPACITY) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

/// Owns the nghttp2 callback and option objects for the duration of session creation.
struct SessionSetup {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  ~SessionSetup() {
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
  }
};

}  // namespace

Http2Session::Http2Session(RequestCallback on_request, StreamMemory* memory)
    : on_request_(std::move(on_request)), stream_memory_(memory) {
  SessionSetup setup;
  if (nghttp2_session_callbacks_new(&setup.callbacks) != 0 || nghttp2_option_new(&setup.option) != 0) {
    throw std::bad_alloc();
  }
  nghttp2_session_callbacks_set_on_begin_frame_callback(setup.callbacks, &on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(setup.callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(setup.callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(setup.callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(setup.callbacks, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(setup.callbacks, &on_stream_close);
  nghttp2_option_set_max_continuations(setup.option, MAX_CONTINUATIONS);
  // Credit goes back as the budget allows, not as fast as data arrives.
  nghttp2_option_set_no_auto_window_update(setup.option, 1);
  // Resets are counted here first, so that a flood ends with ENHANCE_YOUR_CALM; nghttp2's own
  // count (which would answer INTERNAL_ERROR) is set out of reach.
  nghttp2_option_set_stream_reset_rate_limit(setup.option, 2 * RESET_BURST, RESET_RATE_PER_SECOND);
  // Closed streams are kept only for the priority tree, which the service does not use: up to a
  // hundred of them would stay with an idle connection.
  nghttp2_option_set_no_closed_streams(setup.option, 1);
  // The client's preface was read to choose the protocol; it is fed back in with the rest.
  if (nghttp2_session_server_new3(&session_, setup.callbacks, this, setup.option,
                                  library_memory_.allocator()) != 0)
    throw std::bad_alloc();
  library_memory_.session_made();

  // The advertised size counts 32 more bytes per field than names and values: a list within it is
  // never refused for its size.
  const std::array<nghttp2_settings_entry, 4> settings{{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, HTTP2_INITIAL_WINDOW_SIZE},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MAX_HEAD_SIZE)},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(HTTP2_INITIAL_WINDOW_SIZE));
}

Http2Session::~Http2Session() {
  // Response bodies are read from the streams: the session goes first.
  nghttp2_session_del(session_);
}

bool Http2Session::receive(std::string_view bytes, Clock::time_point now) {
  library_memory_.receiving();
  now_ = now;
  const auto result =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (result >= 0) return true;
  // Without this, some errors (floods among them) would end the connection without a GOAWAY.
  // Nothing more is sent when nghttp2 has queued its own; a failed queueing leaves a bare close.
  nghttp2_session_terminate_session(
      session_, pending_goaway_ != NGHTTP2_NO_ERROR ? pending_goaway_ : goaway_code(result));
  return false;
}

void Http2Session::collect_output(std::string& out, std::size_t most) {
  // The frame buffer is written only for something to send.
  if (nghttp2_session_want_write(session_) != 0) library_memory_.in_use();
  while (out.size() < most) {
    const std::uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size <= 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
}

bool Http2Session::wants_io() const noexcept {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

void Http2Session::answer(Stream& stream, Response&& response) {
  stream.exchange_.keeps_body = false;
  submit_response(stream, std::move(response), now_);
}

void Http2Session::keep_for_task(Stream& stream, bool keeps_body) noexcept {
  stream.exchange_.keeps_body = keeps_body;
  stream.held_ = true;
}

bool Http2Session::invite_body(Stream& stream) {
  if (stream.exchange_.body_invited || stream.body_settled() || !stream.expects_continue()) return false;
  stream.exchange_.body_invited = true;
  const nghttp2_nv status = make_nv(":status", "100");
  // Without END_STREAM: the final response follows on the same stream.
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id(), nullptr, &status, 1, nullptr);
  return true;
}

void Http2Session::submit_response(Stream& stream, Response&& response, Clock::time_point now) {
  now_ = now;
  if (stream.closed()) return;
  submit_head(stream, response);
}

void Http2Session::submit_head(Stream& stream, Response& response) {
  Stream::ReplyHead& head = stream.reply_;
  std::to_chars(head.status.data(), head.status.data() + head.status.size(), response.status);
  const auto length_end =
      std::to_chars(head.length.data(), head.length.data() + head.length.size(), response.body.size()).ptr;
  const std::string_view date = http_date_at(now_);
  std::copy(date.begin(), date.end(), head.date.begin());
  head.headers = std::move(response.headers);
  for (Header& header : head.headers) {
    for (char& c : header.name) c = ascii_lower(c);  // header names go out in lower case on HTTP/2
  }

  constexpr std::size_t USUAL_FIELDS = 8;
  std::array<nghttp2_nv, USUAL_FIELDS> fixed;
  std::vector<nghttp2_nv> grown;
  const std::size_t count = head.headers.size() + 4;
  nghttp2_nv* fields = fixed.data();
  if (count > fixed.size()) {
    grown.resize(count);
    fields = grown.data();
  }
  std::size_t n = 0;
  fields[n++] = make_nv(":status", std::string_view(head.status.data(), 3));
  if (!response.content_type.empty()) fields[n++] = make_nv("content-type", response.content_type);
  for (const Header& header : head.headers) fields[n++] = make_nv(header.name, header.value);
  fields[n++] = make_nv("content-length", std::string_view(head.length.data(), length_end));
  fields[n++] = make_nv("date", std::string_view(head.date.data(), head.date.size()));
  submit(stream, fields, n, std::move(response.body));
}

void Http2Session::submit(Stream& stream, const nghttp2_nv* headers, std::size_t count, Body body) {
  const bool has_body = !body.empty() && !stream.request().is_head();
  if (has_body) {
    remake(stream.response_body_, std::move(body));
  } else {
    remake(stream.response_body_);
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_response_body;
  nghttp2_submit_response(session_, stream.id(), headers, count, has_body ? &provider : nullptr);
}

void Http2Session::consume(Stream& stream, std::size_t size) {
  if (size > 0) nghttp2_session_consume(session_, stream.id_, size);
}

void Http2Session::consume_connection(std::size_t size) {
  if (size > 0) nghttp2_session_consume_connection(session_, size);
}

void Http2Session::release_idle_memory() {
  std::vector<std::unique_ptr<Stream>>().swap(free_);
  library_memory_.discard_idle_pages(nghttp2_session_want_write(session_) == 0);
}

void Http2Session::end_session() { nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR); }

void Http2Session::drop_body(Stream& stream) {
  stream.exchange_.keeps_body = false;
  std::string().swap(stream.body_);
}

void Http2Session::release(Stream& stream) {
  stream.held_ = false;
  stream.watch(nullptr);
  if (!stream.in_session_) recycle(stream);
}

void Http2Session::close_streams() {
  // Streams stay where they are: nghttp2 may still point at them until the session goes.
  for (std::size_t i = 0; i < in_use_.size(); ++i) {
    Stream& stream = *in_use_[i];
    if (stream.closed()) continue;
    stream.exchange_.closed = true;
    stream.notify();
  }
}

void Http2Session::reset_stream(Stream& stream, std::uint32_t error_code) {
  if (stream.closed()) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), error_code);
}

Http2Session::Stream* Http2Session::find(std::int32_t stream_id) {
  // Most calls are for the head being received: its fields, then its end.
  if (heading_ != nullptr && heading_->id_ == stream_id) return heading_;
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, stream_id));
}

Http2Session::Stream& Http2Session::open_stream(std::int32_t stream_id) {
  std::unique_ptr<Stream> stream;
  if (free_.empty()) {
    stream = std::make_unique<Stream>();
  } else {
    stream = std::move(free_.back());
    free_.pop_back();
  }
  stream->id_ = stream_id;
  stream->in_session_ = true;
  stream->slot_ = in_use_.size();
  in_use_.push_back(std::move(stream));
  return *in_use_.back();
}

void Http2Session::recycle(Stream& stream) {
  const std::size_t slot = stream.slot_;
  std::unique_ptr<Stream> owned = std::move(in_use_[slot]);
  if (slot + 1 != in_use_.size()) {
    in_use_[slot] = std::move(in_use_.back());
    in_use_[slot]->slot_ = slot;
  }
  in_use_.pop_back();
  if (stream_memory_ != nullptr) stream_memory_->stream_done(*owned);
  if (free_.size() >= MAX_CONCURRENT_STREAMS) return;  // the stream is freed with `owned`

  owned->reuse();
  free_.push_back(std::move(owned));
}

void Http2Session::Stream::reuse() {
  // A fresh state, but with the buffers kept, so that the next request on the connection allocates little.
  remake(exchange_);
  request_.method.clear();
  request_.target.clear();
  request_.authority.clear();
  std::size_t field_bytes = 0;
  for (const Header& field : request_.headers) field_bytes += field.name.capacity() + field.value.capacity();
  if (field_bytes > SPARE_FIELD_BYTES) request_.headers.clear();
  fields_stored_ = 0;
  give_back_if_large(body_);
  on_progress_ = nullptr;
  remake(response_body_);
  reply_.headers.clear();
}

void Http2Session::Stream::add_field(std::string_view name, std::string_view value) {
  if (fields_stored_ < request_.headers.size()) {
    Header& field = request_.headers[fields_stored_];
    field.name.assign(name);
    field.value.assign(value);
  } else {
    request_.headers.push_back({std::string(name), std::string(value)});
  }
  ++fields_stored_;
}

void Http2Session::Stream::end_fields() {
  request_.headers.erase(request_.headers.begin() + static_cast<std::ptrdiff_t>(fields_stored_),
                         request_.headers.end());
}

bool Http2Session::Stream::expects_continue() const noexcept {
  const std::string* expect = request_.find_header("expect");
  return expect != nullptr && ascii_iequals(*expect, "100-continue");
}

void Http2Session::Stream::limit_body(std::size_t limit) noexcept {
  exchange_.body_limit = limit;
  const bool announced_too_large = exchange_.content_length && *exchange_.content_length > limit;
  if (body_.size() > limit || announced_too_large) exchange_.body_too_large = true;
}

void Http2Session::Stream::store_header(std::string_view name, std::string_view value) {
  Exchange& exchange = exchange_;
  const bool pseudo = !name.empty() && name.front() == ':';
  exchange.header_bytes += name.size() + value.size();
  if (!pseudo) ++exchange.header_fields;
  if (exchange.header_bytes > MAX_HEAD_SIZE || exchange.header_fields > MAX_HEADER_FIELDS) {
    // Answered 431 once the head is complete; what was stored is given back at once.
    exchange.head_too_large = true;
    Headers().swap(request_.headers);
    fields_stored_ = 0;
    return;
  }
  if (name == ":method") {
    request_.method = value;
  } else if (name == ":path") {
    request_.target = value;
  } else if (name == ":authority") {
    request_.authority = value;
  } else if (!pseudo) {
    if (name == "content-length") exchange.content_length = parse_length(value);
    add_field(name, value);
  }
}

void Http2Session::Stream::store_body(std::string_view data) {
  if (body_.size() + data.size() > exchange_.body_limit) {
    // Past the bound nothing more is kept; the handler learns it when it asks for the body.
    exchange_.body_too_large = true;
    std::string().swap(body_);
  } else {
    body_.append(data);
  }
}

void Http2Session::dispatch(Stream& stream) {
  stream.end_fields();
  if (stream.exchange_.head_too_large) {
    answer(stream, Response{431, {}, {}});
    return;
  }
  on_request_(stream);
}

std::uint32_t Http2Session::check_old_stream_headers(std::int32_t stream_id) const {
  if (nghttp2_session_get_stream_user_data(session_, stream_id) != nullptr)
    return NGHTTP2_NO_ERROR;  // trailers
  if (closed_ != nullptr) {
    for (const std::int32_t closed : *closed_) {
      // After a reset the client may have sent before it learnt of it: nghttp2 ignores the frame.
      if (closed == -stream_id) return NGHTTP2_NO_ERROR;
      if (closed == stream_id) return NGHTTP2_STREAM_CLOSED;
    }
  }
  // Never opened (skipped when a higher id was opened) or long closed.
  return NGHTTP2_PROTOCOL_ERROR;
}

bool Http2Session::take_reset_allowance() {
  // Resets arrive within a receive: its reading is the time.
  const std::chrono::duration<double> elapsed = now_ - reset_checked_;
  reset_checked_ = now_;
  reset_allowance_ =
      std::min<double>(RESET_BURST, reset_allowance_ + elapsed.count() * RESET_RATE_PER_SECOND);
  if (reset_allowance_ < 1) return false;
  reset_allowance_ -= 1;
  return true;
}

int Http2Session::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  // Odd ids are the client's; nghttp2 itself refuses even ones.
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
  if (hd->stream_id > self.highest_stream_id_) {
    self.highest_stream_id_ = hd->stream_id;
    return 0;
  }
  // nghttp2 ignores such a frame where the protocol asks for a connection error.
  const std::uint32_t error = self.check_old_stream_headers(hd->stream_id);
  if (error == NGHTTP2_NO_ERROR) return 0;
  self.pending_goaway_ = error;
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  if (!is_request_head(frame)) return 0;
  Stream& stream = self.open_stream(frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(self.session_, stream.id(), &stream);
  self.heading_ = &stream;
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                            std::uint8_t, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  if (!is_request_head(frame)) return 0;
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr || stream->exchange_.head_too_large) return 0;
  stream->store_header(as_view(name, namelen), as_view(value, valuelen));
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    if (!self.take_reset_allowance())
      nghttp2_session_terminate_session(self.session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const bool request_head = is_request_head(frame);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->exchange_.body_complete = true;
    if (!request_head) stream->notify();
  }
  if (!request_head) return 0;
  try {
    self.dispatch(*stream);
  } catch (...) {
    // Nothing may unwind through nghttp2; the request fails alone.
    nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, stream->id(), NGHTTP2_INTERNAL_ERROR);
  }
  return 0;
}

int Http2Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t len, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  Stream* stream = self.find(stream_id);
  if (stream == nullptr || !stream->keeps_body() || stream->body_too_large()) {
    nghttp2_session_consume(self.session_, stream_id, len);  // dropped: its credit comes back at once
    return 0;
  }
  self.store_body(*stream, data, len);
  stream->notify();
  return 0;
}

void Http2Session::store_body(Stream& stream, const std::uint8_t* data, std::size_t size) {
  const std::size_t room = stream.body_.capacity();
  stream.store_body(as_view(data, size));
  if (stream.body_too_large()) {
    nghttp2_session_consume(session_, stream.id_, size);
    if (stream_memory_ != nullptr) stream_memory_->body_dropped(stream);
  } else if (stream_memory_ != nullptr) {
    stream_memory_->body_stored(stream, size, stream.body_.capacity() - room);
  } else {
    nghttp2_session_consume(session_, stream.id_, size);
  }
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                                  void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  if (self.closed_ == nullptr) {
    self.closed_.reset(new (std::nothrow) std::array<std::int32_t, CLOSED_STREAM_MEMORY>{});
    if (self.closed_ == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;  // ends the connection
  }
  (*self.closed_)[self.closed_next_] = error_code != NGHTTP2_NO_ERROR ? -stream_id : stream_id;
  self.closed_next_ = (self.closed_next_ + 1) % self.closed_->size();
  Stream* stream = self.find(stream_id);
  if (stream == nullptr) return 0;
  // nghttp2 drops its stream as soon as this returns (closed streams are not kept), so its pointer
  // to ours needs no clearing.
  if (self.heading_ == stream) self.heading_ = nullptr;
  stream->in_session_ = false;
  const bool was_closed = stream->closed();
  stream->exchange_.closed = true;
  if (!was_closed) stream->notify();
  if (!stream->held_) self.recycle(*stream);
  return 0;
}

ssize_t Http2Session::read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                         std::size_t length, std::uint32_t* data_flags,
                                         nghttp2_data_source* source, void* user_data) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  // The peer's window let more of the reply go: it reads, it is not stalled.
  auto& self = *static_cast<Http2Session*>(user_data);
  if (self.stream_memory_ != nullptr) self.stream_memory_->reply_read(stream);
  const std::size_t size = stream.response_body_.read(reinterpret_cast<char*>(buf), length);
  if (stream.response_body_.done()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(size);
}

}  // namespace morvane::http
