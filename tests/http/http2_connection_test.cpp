#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "http/connection.hpp"
#include "support/http2_frames.hpp"

namespace morvane::http {
namespace {

using asio::ip::tcp;
namespace h2 = test::h2;

/// What the handler of the test's one connection saw; it lives as long as some copy of the handler.
struct Probe {
  std::atomic<int> waiting{0};
  std::atomic<int> failed_reads{0};
};

constexpr int STREAMS = 20;
constexpr auto DEADLINE = std::chrono::seconds(10);

/// Runs `context` until `done` holds or the deadline passes.
template <typename Done>
bool run_until(asio::io_context& context, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    context.run_for(std::chrono::milliseconds(10));
  return done();
}

TEST(Http2Connection, APeerThatLeavesMidBodyWakesEveryStreamAndTheConnectionIsDestroyed) {
  asio::io_context context;
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto probe = std::make_shared<Probe>();
  std::weak_ptr<Probe> watched = probe;
  RequestHandler handler([probe](const Request&, BodyReader& body) -> asio::awaitable<Response> {
    ++probe->waiting;
    const auto read = co_await body.read_all(1024 * 1024);
    if (read.status == BodyResult::Status::failed) ++probe->failed_reads;
    co_return Response{200, {}, "late"};
  });
  probe.reset();
  bool served = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
        co_await serve_connection(std::move(socket), std::move(handler));
        served = true;
      },
      asio::detached);

  h2::Connection client(context, listener.local_endpoint().port());
  std::string request = h2::preface();
  for (int id = 1; id < 2 * STREAMS; id += 2) request += client.encoder().request(id, "POST", "/echo", false);
  client.send(request);
  ASSERT_TRUE(run_until(context, [&] { return !watched.expired() && watched.lock()->waiting == STREAMS; }));

  client.close();
  ASSERT_TRUE(run_until(context, [&] { return served && watched.expired(); }))
      << "the connection (and the handler it owns) is still alive";
}

TEST(Http2Connection, AGoawayIsSentBeforeTheCloseThatFollowsAConnectionError) {
  asio::io_context context;
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
        co_await serve_connection(std::move(socket),
                                  [](const Request&, BodyReader&) -> asio::awaitable<Response> {
                                    co_return Response{200, {}, "ok"};
                                  });
      },
      asio::detached);

  h2::Connection client(context, listener.local_endpoint().port());
  client.send(h2::join({h2::preface(), client.encoder().request(5, "GET", "/a", true),
                        client.encoder().request(3, "GET", "/b", true)}));
  ASSERT_TRUE(client.read_to_close());
  EXPECT_EQ(client.received().status.at(5), 200u);
  EXPECT_TRUE(client.received().goaway);
  EXPECT_EQ(client.received().goaway_code, std::uint32_t(NGHTTP2_PROTOCOL_ERROR));
}

}  // namespace
}  // namespace morvane::http
