#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "http/memory_budget.hpp"
#include "http/message.hpp"

namespace morvane::http {

/// Serves one accepted connection until either side closes it: HTTP/2 when it opens with the
/// client preface, HTTP/1.x otherwise. Every request goes to `handler`. A failure ends only this
/// connection, with one line on standard error; nothing is thrown. What the connection holds for
/// its peer counts against `budget`.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, RequestHandler handler,
                                       MemoryBudget& budget);
/// The same for a connection that already has its claim on `budget` (see when_client_speaks).
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, RequestHandler handler,
                                       std::unique_ptr<BudgetHolder> holder, MemoryBudget& budget);

/// What starts serving a connection once its client has spoken.
using WhenSpoken = std::move_only_function<void(asio::ip::tcp::socket, std::unique_ptr<BudgetHolder>)>;

/// Calls `then` with the socket and its claim on `budget` once the client has sent something or
/// closed. Until then the connection holds only the socket, `then`, the claim (idle, so that the
/// pressure rule may close the socket) and one readiness wait: no coroutine, no buffer. When the wait
/// fails, the socket closes and `then` is dropped uncalled.
void when_client_speaks(asio::ip::tcp::socket socket, WhenSpoken then, MemoryBudget& budget);

}  // namespace morvane::http
