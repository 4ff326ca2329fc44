#pragma once

#include "http/message.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace morvane::http {

/// Serves one accepted connection until either side closes it: HTTP/2 when it opens with the
/// client preface, HTTP/1.x otherwise. Every request goes to `handler`. A failure ends only this
/// connection, with one line on standard error; nothing is thrown.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, RequestHandler handler);

}  // namespace morvane::http
