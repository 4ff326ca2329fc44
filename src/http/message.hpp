#pragma once

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/body.hpp"

namespace morvane::http {

/// One header field as received or to be sent.
struct Header {
  std::string name;
  std::string value;
};

using Headers = std::vector<Header>;

/// The ASCII lower-case form of `c`; other bytes are returned unchanged.
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

/// Compares two texts (header names, tokens) without regard to ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

/// The head of one request as the transport received it.
struct Request {
  std::string method;
  /// The request target as received (path and query, not percent-decoded); of an absolute-form
  /// target, only its path and query.
  std::string target;
  Headers headers;
  /// The HTTP/2 `:authority`, or the authority of an HTTP/1 absolute-form target; empty when absent.
  std::string authority;

  /// The value of the first header with this name, or nullptr.
  const std::string* find_header(std::string_view name) const noexcept;
  /// The target without its query string.
  std::string_view path() const noexcept;
  /// Whether the reply goes without its body. Through a view, which compares the lengths first: a
  /// string against a literal always calls memcmp.
  bool is_head() const noexcept { return std::string_view(method) == "HEAD"; }
};

/// A response before the transport adds date and content-length.
struct Response {
  unsigned status = 200;
  Headers headers;
  Body body;
  /// A content-type that outlives the response (a constant), sent before `headers`; none when empty.
  std::string_view content_type = {};
};

/// Outcome of reading a whole request body.
struct BodyResult {
  enum class Status { ok, too_large, failed };
  Status status = Status::ok;
  /// The body on success, the transport's description of the failure otherwise.
  std::string data;
};

/// The body of the request being routed; read on demand, at most once.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  /// Reads the whole body; stops storing and fails with too_large past `limit` bytes.
  virtual asio::awaitable<BodyResult> read_all(std::size_t limit) = 0;
  /// True once the peer cancelled this request (an HTTP/2 stream reset); callable from any thread.
  virtual bool abandoned() const noexcept { return false; }
};

/// Produces the response of a request that its head does not decide; may read its body.
using Serve = std::function<asio::awaitable<Response>(const Request&, BodyReader&)>;

/// The work of a request whose response needs more than its head.
struct Deferred {
  /// Lives as long as the handler that decided; called once.
  Serve serve;
  /// Whether `serve` reads the body (otherwise it may be dropped as it arrives).
  bool reads_body = false;
};

/// What the head of a request decides: its response now (a route that never blocks, or a
/// rejection), or the work that produces it.
using Decision = std::variant<Response, Deferred>;

/// Maps a request head to its decision; called on the I/O thread, so it must not block.
class RequestHandler {
 public:
  using Decide = std::function<Decision(const Request&)>;

  RequestHandler() = default;
  explicit RequestHandler(Decide decide) : decide_(std::move(decide)) {}
  /// A handler that defers every request to `serve`, which may read the body.
  template <typename F>
  requires std::convertible_to<std::invoke_result_t<F&, const Request&, BodyReader&>,
                               asio::awaitable<Response>>
  RequestHandler(F serve)
      : decide_([serve = Serve(std::move(serve))](const Request&) -> Decision {
          return Deferred{serve, true};
        }) {}

  /// The decision for one request; the one entry point of the handler.
  Decision decide(const Request& request) const { return decide_(request); }

 private:
  Decide decide_;
};

}  // namespace morvane::http
