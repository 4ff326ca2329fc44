#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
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

  tcp::socket client(context);
  client.connect(listener.local_endpoint());
  h2::Encoder encoder;
  std::string request = h2::preface();
  for (int id = 1; id < 2 * STREAMS; id += 2) request += encoder.request(id, "POST", "/echo", false);
  asio::write(client, asio::buffer(request));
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

  tcp::socket client(context);
  client.connect(listener.local_endpoint());
  h2::Encoder encoder;
  asio::write(client, asio::buffer(h2::join({h2::preface(), encoder.request(5, "GET", "/a", true),
                                             encoder.request(3, "GET", "/b", true)})));
  h2::Decoder decoder;
  bool ended = false;
  std::string chunk(4096, '\0');
  std::function<void()> read_more = [&] {
    client.async_read_some(asio::buffer(chunk), [&](asio::error_code error, std::size_t size) {
      decoder.feed(std::string_view(chunk.data(), size));
      if (error) {
        ended = true;
      } else {
        read_more();
      }
    });
  };
  read_more();
  ASSERT_TRUE(run_until(context, [&] { return ended; }));
  EXPECT_EQ(decoder.received.status.at(5), 200u);
  EXPECT_TRUE(decoder.received.goaway);
  EXPECT_EQ(decoder.received.goaway_code, std::uint32_t(NGHTTP2_PROTOCOL_ERROR));
}

}  // namespace
}  // namespace morvane::http
