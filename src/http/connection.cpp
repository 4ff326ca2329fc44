#include "http/connection.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/http1_connection.hpp"
#include "http/http2_connection.hpp"
#include "http/task_failure.hpp"

namespace morvane::http {

namespace {

using asio::ip::tcp;

/// Room of each read while the protocol is not known yet.
constexpr std::size_t DETECTION_READ_SIZE = 4096;

/// Reads until the bytes either are the HTTP/2 client preface or cannot become it.
asio::awaitable<std::optional<std::string>> read_protocol_prefix(tcp::socket& socket) {
  std::string received;
  char chunk[DETECTION_READ_SIZE];
  while (received.size() < HTTP2_CLIENT_PREFACE.size() && HTTP2_CLIENT_PREFACE.starts_with(received)) {
    asio::error_code error;
    const std::size_t size = co_await socket.async_read_some(
        asio::buffer(chunk, sizeof chunk), asio::redirect_error(asio::use_awaitable, error));
    if (error || size == 0) co_return std::nullopt;
    received.append(chunk, size);
  }
  co_return received;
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

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, RequestHandler handler, MemoryBudget& budget) {
  // Until the protocol is known, the pressure rule closes the socket itself: a silent connection
  // is idle from its accept on.
  auto holder = std::make_unique<BudgetHolder>(budget, socket.get_executor(), BudgetHolder::Kind::connection,
                                               [&socket](Eviction) {
                                                 asio::error_code ignored;  // the peer may be gone already
                                                 socket.close(ignored);
                                               });
  std::shared_ptr<ProtocolConnection> connection;
  std::exception_ptr failure;
  try {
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
