#include "http/connection.hpp"

#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/http1_connection.hpp"
#include "http/http2_connection.hpp"
#include "http/socket_io.hpp"
#include "http/task_failure.hpp"
#include "platform/readiness.hpp"

namespace morvane::http {

namespace {

using asio::ip::tcp;

/// Room of each read while the protocol is not known yet.
constexpr std::size_t DETECTION_READ_SIZE = 4096;

/// Appends what the socket has now to `received`: false at the end of the stream or on an error.
/// Not a coroutine, so that its buffer is on the stack, not in a frame that waits.
bool receive_now(tcp::socket& socket, std::string& received) {
  char chunk[DETECTION_READ_SIZE];
  const std::optional<std::size_t> size = read_now(socket, asio::buffer(chunk));
  if (size) received.append(chunk, *size);
  return size.has_value();
}

/// Whether more bytes may still make `received` the HTTP/2 client preface.
bool may_become_preface(std::string_view received) noexcept {
  return received.size() < HTTP2_CLIENT_PREFACE.size() && HTTP2_CLIENT_PREFACE.starts_with(received);
}

/// Reads until the bytes either are the HTTP/2 client preface or cannot become it. While nothing
/// has arrived, it holds no buffer.
asio::awaitable<std::optional<std::string>> read_protocol_prefix(tcp::socket& socket) {
  std::string received;
  // Most clients have sent their first bytes by the time the connection is served: read first.
  for (;;) {
    if (!receive_now(socket, received)) co_return std::nullopt;
    if (!may_become_preface(received)) co_return received;
    const asio::error_code error = co_await wait_readable(socket);
    if (error) co_return std::nullopt;
  }
}

/// The connection of the protocol that `first_bytes` open; it takes over the socket's claim on the budget.
std::shared_ptr<ProtocolConnection> hand_over(tcp::socket socket, RequestHandler handler,
                                              std::unique_ptr<BudgetHolder> holder, MemoryBudget& budget,
                                              std::string_view first_bytes) {
  if (first_bytes.starts_with(HTTP2_CLIENT_PREFACE))
    return std::make_shared<Http2Connection>(std::move(socket), std::move(handler), std::move(holder),
                                             budget);
  return std::make_shared<Http1Connection>(std::move(socket), std::move(handler), std::move(holder));
}

/// A claim on `budget` for a connection whose protocol is not known yet: a close by the pressure
/// rule closes `socket`, which has to stay put meanwhile. Idle from its accept on.
std::unique_ptr<BudgetHolder> silent_holder(tcp::socket& socket, MemoryBudget& budget) {
  return std::make_unique<BudgetHolder>(budget, socket.get_executor(), BudgetHolder::Kind::connection,
                                        [&socket](Eviction) {
                                          asio::error_code ignored;  // the peer may be gone already
                                          socket.close(ignored);
                                        });
}

}  // namespace

void when_client_speaks(tcp::socket socket, WhenSpoken then, MemoryBudget& budget) {
  struct Waiting {
    tcp::socket socket;
    WhenSpoken then;
    std::unique_ptr<BudgetHolder> holder;
  };
  auto waiting = std::make_unique<Waiting>(std::move(socket), std::move(then), nullptr);
  // Set up on the socket's executor, where the pressure rule's close of it runs too.
  const auto executor = waiting->socket.get_executor();
  asio::post(executor, [waiting = std::move(waiting), &budget]() mutable {
    tcp::socket& waiter = waiting->socket;  // the object stays put while the handler owns it
    waiting->holder = silent_holder(waiter, budget);
    // A close by the pressure rule ends the wait with an error: the holder then leaves with the rest.
    platform::async_wait_readable(waiter, [waiting = std::move(waiting)](const asio::error_code& error) {
      if (error) return;
      // The socket moves on: until its server binds the close anew, a close does nothing.
      waiting->holder->rebind([](Eviction) {});
      waiting->then(std::move(waiting->socket), std::move(waiting->holder));
    });
  });
}

asio::awaitable<void> serve_connection(tcp::socket socket, RequestHandler handler, MemoryBudget& budget) {
  auto holder = silent_holder(socket, budget);
  co_await serve_connection(std::move(socket), std::move(handler), std::move(holder), budget);
}

asio::awaitable<void> serve_connection(tcp::socket socket, RequestHandler handler,
                                       std::unique_ptr<BudgetHolder> holder, MemoryBudget& budget) {
  // Until the protocol is known, the pressure rule closes the socket itself.
  holder->rebind([&socket](Eviction) {
    asio::error_code ignored;  // the peer may be gone already
    socket.close(ignored);
  });
  std::shared_ptr<ProtocolConnection> connection;
  std::exception_ptr failure;
  try {
    asio::error_code error;
    socket.non_blocking(true, error);
    if (error) co_return;
    const auto first_bytes = co_await read_protocol_prefix(socket);
    if (!first_bytes) co_return;
    holder->set_idle(false);
    holder->note_progress();
    connection = hand_over(std::move(socket), std::move(handler), std::move(holder), budget, *first_bytes);
    co_await connection->run(*first_bytes);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Told before the socket closes, so whoever sees the close can find the line.
  report_task_failure("a connection", failure);
  // Stream tasks may keep the connection alive a while: its socket ends now.
  if (connection) connection->close();
}

}  // namespace morvane::http
