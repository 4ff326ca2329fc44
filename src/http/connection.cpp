#include "http/connection.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/http1_connection.hpp"
#include "http/http2_connection.hpp"
#include "http/socket_io.hpp"
#include "http/task_failure.hpp"
#include "platform/cross_thread_post.hpp"
#include "platform/readiness.hpp"

namespace morvane::http {

namespace {

using asio::ip::tcp;

/// Room of each read while the protocol is not known yet.
constexpr std::size_t DETECTION_READ_SIZE = 4096;

/// Whether more bytes may still make `received` the HTTP/2 client preface.
bool may_become_preface(std::string_view received) noexcept {
  return received.size() < HTTP2_CLIENT_PREFACE.size() && HTTP2_CLIENT_PREFACE.starts_with(received);
}

/// Reads until the bytes either are the HTTP/2 client preface or cannot become it. While nothing
/// has arrived, it holds no buffer.
asio::awaitable<std::optional<std::string>> read_protocol_prefix(tcp::socket& socket) {
  std::string received;
  do {
    const std::optional<ReadBytes> read = co_await read_next(socket, nullptr, {}, {}, DETECTION_READ_SIZE);
    if (!read) co_return std::nullopt;
    received += read->bytes;
  } while (may_become_preface(received));
  co_return received;
}

/// The connection of the protocol that `first_bytes` open; it takes over the accepted connection.
std::shared_ptr<ProtocolConnection> hand_over(std::unique_ptr<AcceptedConnection> accepted,
                                              RequestHandler handler, std::string_view first_bytes) {
  if (first_bytes.starts_with(HTTP2_CLIENT_PREFACE))
    return std::make_shared<Http2Connection>(std::move(accepted), std::move(handler));
  return std::make_shared<Http1Connection>(std::move(accepted), std::move(handler));
}

}  // namespace

void when_client_speaks(tcp::socket socket, WhenSpoken then, MemoryBudget& budget) {
  // Registered on the socket's executor, where the pressure rule's close of it runs too.
  const auto executor = socket.get_executor();
  platform::post_across_threads(
      executor, [socket = std::move(socket), then = std::move(then), &budget]() mutable {
        auto accepted = std::make_unique<AcceptedConnection>(std::move(socket), budget);
        tcp::socket& waiter = accepted->socket();  // the object stays put while the handler owns it
        // A close by the pressure rule ends the wait with an error: the claim then leaves with the rest.
        platform::async_wait_readable(waiter, [accepted = std::move(accepted), then = std::move(then)](
                                                  const asio::error_code& error) mutable {
          if (!error) then(std::move(accepted));
        });
      });
}

asio::awaitable<void> serve_connection(tcp::socket socket, RequestHandler handler, MemoryBudget& budget) {
  co_await serve_connection(std::make_unique<AcceptedConnection>(std::move(socket), budget),
                            std::move(handler));
}

asio::awaitable<void> serve_connection(std::unique_ptr<AcceptedConnection> accepted, RequestHandler handler) {
  std::shared_ptr<ProtocolConnection> connection;
  std::exception_ptr failure;
  try {
    asio::error_code error;
    accepted->socket().non_blocking(true, error);
    if (error) co_return;
    const auto first_bytes = co_await read_protocol_prefix(accepted->socket());
    if (!first_bytes) co_return;
    accepted->holder().set_idle(false);
    accepted->holder().add_fixed(SERVED_CONNECTION_COST_BYTES);
    connection = hand_over(std::move(accepted), std::move(handler), *first_bytes);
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
