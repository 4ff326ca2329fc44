#include "service/hub/control/routes.hpp"

#include <expected>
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

/// The body extraction of `start`: content type, the whole body, then `StartParams`.
asio::awaitable<std::expected<StartParams, Rejection>> extract_start_params(const http::Request& request,
                                                                            http::BodyReader& body) {
  if (auto rejection = reject_start_head(request)) co_return std::unexpected(std::move(*rejection));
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

}  // namespace

asio::awaitable<http::Response> route_request(const RouteTable& table, const http::Request& request,
                                              http::BodyReader& body) {
  Rejection carried = Rejection::not_found();
  for (const Route& route : table) {
    std::optional<Rejection> rejection = route_mismatch(route, request);
    if (!rejection) {
      if (const auto* instant = std::get_if<InstantHandler>(&route.handler)) {
        co_return reply_response((*instant)());
      }
      if (const auto* plain = std::get_if<PlainHandler>(&route.handler)) {
        Reply reply = co_await (*plain)();
        co_return reply_response(std::move(reply));
      }
      auto params = co_await extract_start_params(request, body);
      if (params) {
        Reply reply = co_await std::get<StartHandler>(route.handler)(std::move(*params), body);
        co_return reply_response(std::move(reply));
      }
      rejection = std::move(params.error());
    }
    carried = combine_rejections(std::move(*rejection), std::move(carried));
  }
  co_return rejection_reply(carried);
}

// Walks the table as route_request does and stops where the outcome needs more than the head.
std::optional<http::Response> route_now(const RouteTable& table, const http::Request& request) {
  Rejection carried = Rejection::not_found();
  for (const Route& route : table) {
    std::optional<Rejection> rejection = route_mismatch(route, request);
    if (!rejection) {
      if (const auto* instant = std::get_if<InstantHandler>(&route.handler)) {
        return reply_response((*instant)());
      }
      if (std::holds_alternative<PlainHandler>(route.handler)) return std::nullopt;
      rejection = reject_start_head(request);
      if (!rejection) return std::nullopt;
    }
    carried = combine_rejections(std::move(*rejection), std::move(carried));
  }
  return rejection_reply(carried);
}

bool route_reads_body(const RouteTable& table, const http::Request& request) {
  for (const Route& route : table) {
    if (!route_mismatch(route, request)) return std::holds_alternative<StartHandler>(route.handler);
  }
  return false;
}

}  // namespace morvane::hub
