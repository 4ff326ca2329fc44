#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "http/memory_budget.hpp"
#include "http/message.hpp"

namespace morvane::http {

/// Serves one accepted connection until either side closes it: HTTP/2 when it opens with the
/// client preface, HTTP/1.x otherwise. Every request goes to `handler`. A failure ends only this
/// connection, with one line on standard error; nothing is thrown. What the connection holds for
/// its peer counts against `budget`.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, RequestHandler handler,
                                       MemoryBudget& budget = memory_budget());

}  // namespace morvane::http
