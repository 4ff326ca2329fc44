#include "http/http2_session.hpp"

#include "http/http_date.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <vector>

namespace morvane::http {

namespace {

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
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

Http2Session::Http2Session(RequestCallback on_request) : on_request_(std::move(on_request)) {
  SessionSetup setup;
  if (nghttp2_session_callbacks_new(&setup.callbacks) != 0 || nghttp2_option_new(&setup.option) != 0) {
    throw std::bad_alloc();
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(setup.callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(setup.callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(setup.callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(setup.callbacks, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(setup.callbacks, &on_stream_close);
  // The client's preface was read to choose the protocol; it is fed back in with the rest.
  if (nghttp2_session_server_new2(&session_, setup.callbacks, this, setup.option) != 0) throw std::bad_alloc();

  const std::array<nghttp2_settings_entry, 4> settings{{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, INITIAL_WINDOW_SIZE},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(INITIAL_WINDOW_SIZE));
}

Http2Session::~Http2Session() {
  for (auto& [id, stream] : streams_) stream->closed = true;
  nghttp2_session_del(session_);
}

bool Http2Session::receive(std::string_view bytes) {
  const auto result = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return result >= 0;
}

void Http2Session::collect_output(std::string& out) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size <= 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
}

bool Http2Session::wants_io() const noexcept {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

void Http2Session::submit_response(Stream& stream, Response response) {
  if (stream.closed) return;
  char status[4];
  std::to_chars(status, status + sizeof status, response.status);
  char length[24];
  const auto length_end = std::to_chars(length, length + sizeof length, response.body.size()).ptr;  // before the body moves

  // nghttp2 copies every field on submission, so views of short-lived text are enough.
  std::vector<nghttp2_nv> headers;
  headers.reserve(response.headers.size() + 3);
  headers.push_back(make_nv(":status", std::string_view(status, 3)));
  std::vector<std::string> lowered;  // header names must go out in lower case on HTTP/2
  for (const auto& header : response.headers) {
    std::string_view name = header.name;
    if (std::any_of(name.begin(), name.end(), [](char c) { return ascii_lower(c) != c; })) {
      lowered.reserve(response.headers.size());  // never reallocates once views into it exist
      auto& copy = lowered.emplace_back(name);
      for (char& c : copy) c = ascii_lower(c);
      name = copy;
    }
    headers.push_back(make_nv(name, header.value));
  }
  headers.push_back(make_nv("content-length", std::string_view(length, length_end)));
  headers.push_back(make_nv("date", http_date_now()));

  const bool has_body = !response.body.empty() && stream.request.method != "HEAD";
  stream.response_body = has_body ? std::move(response.body) : std::string();
  stream.response_sent = 0;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_response_body;
  nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(), has_body ? &provider : nullptr);
}

Http2Session::Stream* Http2Session::find(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Stream>();
  stream->id = frame->hd.stream_id;
  self.streams_[stream->id] = std::move(stream);
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                            const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const auto key = as_view(name, namelen);
  const auto text = as_view(value, valuelen);
  if (key == ":method") {
    stream->request.method = text;
  } else if (key == ":path") {
    stream->request.target = text;
  } else if (key == ":authority") {
    stream->request.authority = text;
  } else if (!key.empty() && key.front() != ':') {
    stream->request.headers.push_back({std::string(key), std::string(text)});
  }
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self.streams_.find(frame->hd.stream_id);
  if (it == self.streams_.end()) return 0;
  auto stream = it->second;
  const bool request_head = frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->body_complete = true;
    if (!request_head && stream->on_progress) stream->on_progress();
  }
  if (request_head) self.on_request_(stream);
  return 0;
}

int Http2Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                     std::size_t len, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  Stream* stream = self.find(stream_id);
  if (stream == nullptr || stream->body_too_large) return 0;
  if (stream->body.size() + len > stream->body_limit) {
    // Past the bound nothing more is kept; the handler learns it when it asks for the body.
    stream->body_too_large = true;
    std::string().swap(stream->body);
  } else {
    stream->body.append(reinterpret_cast<const char*>(data), len);
  }
  if (stream->on_progress) stream->on_progress();
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  auto it = self.streams_.find(stream_id);
  if (it == self.streams_.end()) return 0;
  auto stream = std::move(it->second);
  self.streams_.erase(it);
  stream->closed = true;
  if (stream->on_progress) stream->on_progress();
  return 0;
}

ssize_t Http2Session::read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                         std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::size_t left = stream.response_body.size() - stream.response_sent;
  const std::size_t size = left < length ? left : length;
  std::memcpy(buf, stream.response_body.data() + stream.response_sent, size);
  stream.response_sent += size;
  if (stream.response_sent == stream.response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(size);
}

}  // namespace morvane::http
