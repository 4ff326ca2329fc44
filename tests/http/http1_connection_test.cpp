#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <string>

#include "http/connection.hpp"
#include "http/memory_budget.hpp"
#include "support/run_until.hpp"

namespace morvane::http {
namespace {

using asio::ip::tcp;
using test::run_until;

/// The start of a request head with `fields` header lines of 1,000 bytes, not yet ended.
std::string unfinished_head(int fields) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < fields; ++i) head += "x-fill: " + std::string(990, 'a') + "\r\n";
  return head;
}

/// Everything a client socket receives until the server closes it.
struct Received {
  std::string bytes;
  bool closed = false;
};

void read_all(tcp::socket& socket, Received& received) {
  auto chunk = std::make_shared<std::string>(4096, '\0');
  socket.async_read_some(asio::buffer(*chunk),
                         [&socket, &received, chunk](asio::error_code error, std::size_t size) {
                           received.bytes.append(chunk->data(), size);
                           if (error) {
                             received.closed = true;
                           } else {
                             read_all(socket, received);
                           }
                         });
}

TEST(Http1Connection, AHeadThatNeedsMoreWhileTheBudgetIsSpentWaitsAndTheStalledOneIsClosed) {
  // Before the context: the connections it still holds at its end leave the budget.
  MemoryBudget budget(160 * 1024, MemoryBudget::Clock::now, [](std::string_view) {});
  asio::io_context context;
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  RequestHandler handler([](const Request&, BodyReader&) -> asio::awaitable<Response> {
    co_return Response{200, {}, "ok"};
  });
  auto serve = [&]() -> asio::awaitable<void> {
    tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
    co_await serve_connection(std::move(socket), handler, budget);
  };
  asio::co_spawn(context, serve(), asio::detached);
  asio::co_spawn(context, serve(), asio::detached);

  tcp::socket stalled(context);
  stalled.connect(listener.local_endpoint());
  asio::write(stalled, asio::buffer(unfinished_head(80)));
  Received stalled_received;
  read_all(stalled, stalled_received);
  ASSERT_TRUE(run_until(context, [&] { return budget.used() > 50 * 1024; }));

  // The second head needs what the first holds: it waits, and the first, stalled for longer, goes.
  tcp::socket waiting(context);
  waiting.connect(listener.local_endpoint());
  asio::write(waiting, asio::buffer(unfinished_head(80)));
  Received waiting_received;
  read_all(waiting, waiting_received);
  ASSERT_TRUE(run_until(context, [&] { return stalled_received.closed; }));
  EXPECT_EQ(stalled_received.bytes, "") << "closed without a reply";

  asio::write(waiting, asio::buffer(std::string("\r\n")));
  ASSERT_TRUE(
      run_until(context, [&] { return waiting_received.bytes.find("\r\n\r\nok") != std::string::npos; }));
  EXPECT_TRUE(waiting_received.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << waiting_received.bytes;
}

}  // namespace
}  // namespace morvane::http
