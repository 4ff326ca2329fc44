#include "service/hub/control/routes.hpp"

#include <expected>
#include <memory>
#include <utility>

#include "service/hub/control/content_type.hpp"

namespace morvane::hub {

namespace {

/// Where the not yet matched rest of the path begins before any route looked at it.
std::size_t initial_cursor(std::string_view path) noexcept { return path.starts_with('/') ? 1 : 0; }

/// Matches the segment at `cursor` (up to the next "/" or the end) and moves past it and its "/".
bool match_segment(std::string_view path, std::size_t& cursor, std::string_view segment) noexcept {
  const std::string_view rest = path.substr(cursor);
  const std::size_t slash = rest.find('/');
  if (rest.substr(0, slash) != segment) return false;
  cursor += segment.size() + (slash == std::string_view::npos ? 0 : 1);
  return true;
}

/// The rejection of a `start` request that its head alone decides.
std::optional<Rejection> reject_start_head(const http::Request& request) {
  if (const std::string* content_type = request.find_header("content-type");
      content_type != nullptr && !is_json_content_type(*content_type)) {
    return Rejection::reason(RejectionKind::unsupported_media_type);
  }
  return std::nullopt;
}

/// The body of `start` as `StartParams`; its content type was checked with the head.
asio::awaitable<std::expected<StartParams, Rejection>> read_start_params(http::BodyReader& body) {
  http::BodyResult read = co_await body.read_all(START_BODY_LIMIT);
  switch (read.status) {
    case http::BodyResult::Status::too_large:
      co_return std::unexpected(Rejection::reason(RejectionKind::body_too_large));
    case http::BodyResult::Status::failed:
      co_return std::unexpected(Rejection::reason(RejectionKind::body_read_error, std::move(read.data)));
    case http::BodyResult::Status::ok:
      break;
  }
  auto params = parse_start_params(read.data);
  if (!params)
    co_return std::unexpected(
        Rejection::reason(RejectionKind::body_deserialize_error, std::move(params.error())));
  co_return std::move(*params);
}

}  // namespace

RouteTable make_route_table(RouteHandlers handlers) {
  return RouteTable{{
      {"GET", "ping", std::move(handlers.ping)},
      {"POST", "start", std::move(handlers.start)},
      {"POST", "stop", std::move(handlers.stop)},
      {"GET", "logs", std::move(handlers.logs)},
  }};
}

namespace {

/// Why `route` does not take `request`, or nothing when its method and first segment match.
std::optional<Rejection> route_mismatch(const Route& route, const http::Request& request) {
  if (request.method != route.method) return Rejection::reason(RejectionKind::method_not_allowed);
  const std::string_view path = request.path();
  std::size_t cursor = initial_cursor(path);
  if (!match_segment(path, cursor, route.segment)) return Rejection::not_found();
  return std::nullopt;
}

/// Walks `table` from `first` on, `carried` holding the rejections of the routes before it.
http::Decision walk(const RouteTable& table, std::size_t first, Rejection carried, const http::Request& request);

asio::awaitable<http::Response> serve_plain(const PlainHandler& handler) {
  Reply reply = co_await handler();
  co_return reply_response(std::move(reply));
}

/// Serves `start` through the route at `index`; a refused body goes on with the walk after it,
/// `before` holding the rejections of the routes before it.
asio::awaitable<http::Response> serve_start(const RouteTable& table, std::size_t index,
                                            std::shared_ptr<Rejection> before, const http::Request& request,
                                            http::BodyReader& body) {
  auto params = co_await read_start_params(body);
  if (params) {
    Reply reply = co_await std::get<StartHandler>(table[index].handler)(std::move(*params), body);
    co_return reply_response(std::move(reply));
  }
  Rejection carried = combine_rejections(std::move(params.error()), std::move(*before));
  http::Decision rest = walk(table, index + 1, std::move(carried), request);
  if (auto* response = std::get_if<http::Response>(&rest)) co_return std::move(*response);
  co_return co_await std::get<http::Deferred>(rest).serve(request, body);
}

http::Deferred defer_plain(const PlainHandler& handler) {
  return {[&handler](const http::Request&, http::BodyReader&) { return serve_plain(handler); }, false};
}

/// The deferred `start` through the route at `index`, after the routes whose rejections are `carried`.
http::Deferred defer_start(const RouteTable& table, std::size_t index, Rejection carried) {
  auto before = std::make_shared<Rejection>(std::move(carried));  // the closure must be copyable
  return {[&table, index, before](const http::Request& request, http::BodyReader& body) {
            return serve_start(table, index, before, request, body);
          },
          true};
}

http::Decision walk(const RouteTable& table, std::size_t first, Rejection carried, const http::Request& request) {
  for (std::size_t index = first; index < table.size(); ++index) {
    const auto& handler = table[index].handler;
    std::optional<Rejection> rejection = route_mismatch(table[index], request);
    if (!rejection) {
      if (const auto* instant = std::get_if<InstantHandler>(&handler)) return reply_response((*instant)());
      if (const auto* plain = std::get_if<PlainHandler>(&handler)) return defer_plain(*plain);
      rejection = reject_start_head(request);
      if (!rejection) return defer_start(table, index, std::move(carried));
    }
    carried = combine_rejections(std::move(*rejection), std::move(carried));
  }
  return rejection_reply(carried);
}

}  // namespace

http::Decision decide(const RouteTable& table, const http::Request& request) {
  return walk(table, 0, Rejection::not_found(), request);
}

}  // namespace morvane::hub
