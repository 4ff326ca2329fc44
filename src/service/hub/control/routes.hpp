#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string_view>
#include <variant>

#include "http/limits.hpp"
#include "http/message.hpp"
#include "service/hub/control/reply.hpp"
#include "service/hub/control/start_params.hpp"

namespace morvane::hub {

/// Largest `start` body held in memory; a larger one is answered 413.
inline constexpr std::size_t START_BODY_LIMIT = http::MAX_BODY_SIZE;

/// A handler of a route without a body that answers at once and never blocks.
using InstantHandler = std::function<Reply()>;
/// A handler of a route without a body.
using PlainHandler = std::function<asio::awaitable<Reply>()>;
/// The handler of the route whose body is `StartParams`; the body's reader tells whether the
/// client cancelled the request meanwhile.
using StartHandler = std::function<asio::awaitable<Reply>(StartParams, const http::BodyReader&)>;

/// One entry of the route table.
struct Route {
  std::string_view method;
  std::string_view segment;
  /// A StartHandler means the body is extracted as `StartParams` first.
  std::variant<InstantHandler, PlainHandler, StartHandler> handler;
};

/// The handlers behind the four routes.
struct RouteHandlers {
  InstantHandler ping;
  StartHandler start;
  PlainHandler stop;
  PlainHandler logs;
};

using RouteTable = std::array<Route, 4>;

/// The fixed table, tried in order: GET ping, POST start, POST stop, GET logs.
RouteTable make_route_table(RouteHandlers handlers);

/// Routes one request through `table` in one walk: the response now for an instant route and for
/// a rejection that the head decides, otherwise the handler of the route that takes it (which may
/// read the body; a refused body goes on with the walk).
http::Decision decide(const RouteTable& table, const http::Request& request);

}  // namespace morvane::hub
