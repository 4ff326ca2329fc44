#pragma once

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

/// A response before the transport adds date and content-length.
struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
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

/// Maps requests to responses: at once where the route never blocks, asynchronously otherwise.
class RequestHandler {
 public:
  /// Produces the response of a request that was not answered at once; may read its body.
  using Serve = std::function<asio::awaitable<Response>(const Request&, BodyReader&)>;
  /// The response of a request whose route answers without blocking and without its body.
  using TryAnswer = std::function<std::optional<Response>(const Request&)>;
  /// Whether the route that takes a request reads its body (otherwise it may be dropped as it arrives).
  using ReadsBody = std::function<bool(const Request&)>;

  RequestHandler() = default;
  /// A handler that answers every request through `serve`.
  template <typename F>
  requires std::convertible_to<std::invoke_result_t<F&, const Request&, BodyReader&>,
                               asio::awaitable<Response>>
  RequestHandler(F serve) : serve_(std::move(serve)) {}
  RequestHandler(Serve serve, TryAnswer try_answer, ReadsBody reads_body)
      : serve_(std::move(serve)), try_answer_(std::move(try_answer)), reads_body_(std::move(reads_body)) {}

  /// Serves one request; called once per request that `try_answer` left open.
  asio::awaitable<Response> operator()(const Request& request, BodyReader& body) const {
    return serve_(request, body);
  }
  /// The response, when it can be given now; called on the I/O thread, so it must not block.
  std::optional<Response> try_answer(const Request& request) const {
    return try_answer_ ? try_answer_(request) : std::nullopt;
  }
  /// False when the request's body is never read.
  bool reads_body(const Request& request) const { return !reads_body_ || reads_body_(request); }

 private:
  Serve serve_;
  TryAnswer try_answer_;
  ReadsBody reads_body_;
};

}  // namespace morvane::http
