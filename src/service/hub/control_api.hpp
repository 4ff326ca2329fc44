#pragma once

#include "http/message.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>

namespace morvane::hub {

/// Address and port of the control API.
inline constexpr const char* CONTROL_API_ADDRESS = "127.0.0.1";
inline constexpr std::uint16_t CONTROL_API_PORT = 47890;
/// Backlog of the control API's listener.
inline constexpr int LISTEN_BACKLOG = 128;

/// Binds 127.0.0.1:47890 (a failure is fatal) and serves the route table until an accepted
/// connection's local address cannot be read.
asio::awaitable<void> serve_control_api();

/// The accept loop on a bound listener, serving every connection with `handler`.
/// Internal entry point: tests serve on an ephemeral port through it.
asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor& listener, http::RequestHandler handler);

/// The handler that routes requests through the service's route table.
http::RequestHandler make_control_api_handler();

}  // namespace morvane::hub
