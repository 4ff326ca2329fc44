#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "http/accepted_connection.hpp"
#include "http/memory_budget.hpp"
#include "http/message.hpp"

namespace morvane::http {

/// Serves one accepted connection until either side closes it, or until it waits idle with no
/// task of its own (it then goes on by itself): HTTP/2 when it opens with the client preface,
/// HTTP/1.x otherwise. Every request goes to `handler`. A failure ends only this connection, with
/// one line on standard error; nothing is thrown.
asio::awaitable<void> serve_connection(std::unique_ptr<AcceptedConnection> accepted, RequestHandler handler);
/// The same for a socket not registered yet: what the connection holds for its peer counts against `budget`.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, RequestHandler handler,
                                       MemoryBudget& budget);

/// What starts serving a connection once its client has spoken.
using WhenSpoken = std::move_only_function<void(std::unique_ptr<AcceptedConnection>)>;

/// Registers `socket` with `budget` and calls `then` with it once the client has sent something or
/// closed. Until then the connection holds only the socket, `then`, the claim (idle, so that the
/// pressure rule may close the socket) and one readiness wait: no coroutine, no buffer. When the wait
/// fails, the socket closes and `then` is dropped uncalled.
void when_client_speaks(asio::ip::tcp::socket socket, WhenSpoken then, MemoryBudget& budget);

}  // namespace morvane::http
