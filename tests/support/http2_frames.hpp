#pragma once

// The tests' one HTTP/2 client: a frame writer and reader (prior knowledge), fed to a session
// directly or through a loopback connection. Hand-built frames let tests send what a client library
// would refuse to: ids that go backwards, floods, oversized header lists, resets mid-body.

#include <nghttp2/nghttp2.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::test::h2 {

enum FrameType : std::uint8_t {
  DATA = 0,
  HEADERS = 1,
  RST_STREAM = 3,
  SETTINGS = 4,
  GOAWAY = 7,
  CONTINUATION = 9,
};
enum Flag : std::uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };

using Fields = std::vector<std::pair<std::string, std::string>>;

/// The pieces in order (a braced list is evaluated left to right, unlike operands of `+`, and
/// HPACK encodings must be made in the order they are sent).
inline std::string join(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const auto& piece : pieces) out += piece;
  return out;
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                         std::string_view payload) {
  const auto size = payload.size();
  std::string out{char(size >> 16),   char(size >> 8),    char(size),        char(type),  char(flags),
                  char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  out.append(payload);
  return out;
}

inline std::string preface() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(SETTINGS, 0, 0, "");
}

inline std::string rst_stream(std::int32_t stream, std::uint32_t code = 8 /* CANCEL */) {
  return frame(RST_STREAM, 0, stream,
               std::string{char(code >> 24), char(code >> 16), char(code >> 8), char(code)});
}

/// HPACK encoding of a header list (one encoder per connection, like a client's).
class Encoder {
 public:
  Encoder() {
    if (nghttp2_hd_deflate_new(&deflater_, 4096) != 0) throw std::runtime_error("deflater");
  }
  ~Encoder() { nghttp2_hd_deflate_del(deflater_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  std::string encode(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const auto size = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()),
                                            out.size(), nva.data(), nva.size());
    if (size < 0) throw std::runtime_error("deflate");
    out.resize(static_cast<std::size_t>(size));
    return out;
  }

  /// A request head on `stream`, split over HEADERS and CONTINUATION frames of at most 16,384 bytes.
  std::string request(std::int32_t stream, const std::string& method, const std::string& path,
                      bool end_stream, const Fields& extra = {}) {
    Fields fields{{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return split(stream, encode(fields), end_stream);
  }

  static std::string split(std::int32_t stream, std::string_view block, bool end_stream) {
    constexpr std::size_t MAX_FRAME = 16384;
    std::string out;
    bool first = true;
    do {
      const auto piece = block.substr(0, MAX_FRAME);
      block.remove_prefix(piece.size());
      const std::uint8_t flags = (block.empty() ? END_HEADERS : 0) | (first && end_stream ? END_STREAM : 0);
      out += frame(first ? HEADERS : CONTINUATION, flags, stream, piece);
      first = false;
    } while (!block.empty());
    return out;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

/// What a server sent, frame by frame, with response heads decoded.
struct Received {
  std::map<std::int32_t, unsigned> status;                ///< final :status per stream
  std::map<std::int32_t, std::vector<unsigned>> interim;  ///< 1xx :status per stream, in order
  std::map<std::int32_t, Fields> fields;                  ///< every field of the last head per stream
  std::map<std::int32_t, std::string> body;
  std::map<std::int32_t, bool> ended;
  std::map<std::int32_t, std::uint32_t> reset;  ///< RST_STREAM error code per stream
  std::vector<std::int32_t> finish_order;       ///< streams in the order they ended or were reset
  bool goaway = false;
  std::uint32_t goaway_code = 0;
  std::size_t settings_acks = 0;
};

/// Decodes a server's byte stream; bytes may arrive in any pieces.
class Decoder {
 public:
  Decoder() {
    if (nghttp2_hd_inflate_new(&inflater_) != 0) throw std::runtime_error("inflater");
  }
  ~Decoder() { nghttp2_hd_inflate_del(inflater_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void feed(std::string_view bytes) {
    pending_.append(bytes);
    while (pending_.size() >= 9) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(pending_.data());
      const std::size_t size = std::size_t(p[0]) << 16 | std::size_t(p[1]) << 8 | p[2];
      if (pending_.size() < 9 + size) return;
      const std::uint8_t type = p[3];
      const std::uint8_t flags = p[4];
      const std::int32_t stream = std::int32_t((p[5] & 0x7f) << 24 | p[6] << 16 | p[7] << 8 | p[8]);
      on_frame(type, flags, stream, std::string_view(pending_).substr(9, size));
      pending_.erase(0, 9 + size);
    }
  }

  Received received;

 private:
  static std::uint32_t be32(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  }

  void on_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
    if (type == HEADERS) {
      decode_head(stream, payload);
      if (flags & END_STREAM) end(stream);
    } else if (type == DATA) {
      received.body[stream].append(payload);
      if (flags & END_STREAM) end(stream);
    } else if (type == RST_STREAM) {
      received.reset[stream] = be32(payload);
      received.finish_order.push_back(stream);
    } else if (type == GOAWAY) {
      received.goaway = true;
      received.goaway_code = be32(payload.substr(4));
    } else if (type == SETTINGS && (flags & ACK)) {
      ++received.settings_acks;
    }
  }

  void end(std::int32_t stream) {
    received.ended[stream] = true;
    received.finish_order.push_back(stream);
  }

  void decode_head(std::int32_t stream, std::string_view block) {
    auto* in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(block.data()));
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) throw std::runtime_error("inflate");
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":status") received.fields[stream].clear();
        received.fields[stream].emplace_back(name, value);
        if (name == ":status") {
          const auto status =
              unsigned(std::stoul(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)));
          if (status < 200) {
            received.interim[stream].push_back(status);
          } else {
            received.status[stream] = status;
          }
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (used == 0 && left == 0) return;
    }
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string pending_;
};

/// How long a connection waits for the server before a read gives up, so a failing test ends.
inline constexpr auto READ_TIMEOUT = std::chrono::seconds(10);

/// A client connection to a loopback server: frames out as given, the server's frames decoded.
class Connection {
 public:
  using Done = std::function<bool(const Received&)>;

  /// Connects with reads run on a context of its own (the server runs on other threads).
  explicit Connection(std::uint16_t port) : Connection(own_context_, port) {}
  /// Connects with reads run on `context`, which may also run the server.
  Connection(asio::io_context& context, std::uint16_t port) : context_(context), socket_(context) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  /// The HPACK encoder of this connection's request heads.
  Encoder& encoder() noexcept { return encoder_; }
  const Received& received() const noexcept { return decoder_.received; }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

  /// Reads until `done` holds; false when the server closed or the time ran out first.
  bool read_until(const Done& done, std::chrono::milliseconds timeout = READ_TIMEOUT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(received())) {
      if (!read_some(deadline)) return done(received());
    }
    return true;
  }

  /// Reads until the server closes; false when the time ran out first.
  bool read_to_close() {
    const auto deadline = std::chrono::steady_clock::now() + READ_TIMEOUT;
    while (read_some(deadline)) {
    }
    return closed_;
  }

  void close() { socket_.close(); }

 private:
  /// One read, decoded; false when the server closed or the deadline passed.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    bool completed = false;
    asio::error_code error;
    std::size_t size = 0;
    socket_.async_read_some(asio::buffer(chunk_), [&](asio::error_code e, std::size_t n) {
      completed = true;
      error = e;
      size = n;
    });
    context_.restart();
    while (!completed && context_.run_one_until(deadline) > 0) {
    }
    if (!completed) {
      socket_.cancel();
      while (!completed) context_.run_one();
      return false;
    }
    decoder_.feed(std::string_view(chunk_.data(), size));
    closed_ = closed_ || error;
    return !error;
  }

  asio::io_context own_context_;
  asio::io_context& context_;
  asio::ip::tcp::socket socket_;
  Encoder encoder_;
  Decoder decoder_;
  std::array<char, 16384> chunk_{};
  bool closed_ = false;
};

}  // namespace morvane::test::h2
