#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <string>

#include "http/connection.hpp"
#include "support/http2_frames.hpp"
#include "support/run_until.hpp"

namespace morvane::http {
namespace {

using asio::ip::tcp;
using test::run_until;
namespace h2 = test::h2;

/// What the handler of the test's one connection saw; it lives as long as some copy of the handler.
struct Probe {
  std::atomic<int> waiting{0};
  std::atomic<int> failed_reads{0};
};

constexpr int STREAMS = 20;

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
  MemoryBudget budget;
  bool served = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
        co_await serve_connection(std::move(socket), std::move(handler), budget);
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
  MemoryBudget budget;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
        co_await serve_connection(
            std::move(socket),
            [](const Request&, BodyReader&) -> asio::awaitable<Response> {
              co_return Response{200, {}, "ok"};
            },
            budget);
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

/// DATA frames of `size` bytes on `stream`, the last one ending it when `end_stream` holds.
std::string body_frames(std::int32_t stream, std::size_t size, bool end_stream) {
  constexpr std::size_t MAX_FRAME = 16384;
  std::string out;
  for (std::size_t sent = 0; sent < size; sent += MAX_FRAME) {
    const std::size_t piece = std::min(MAX_FRAME, size - sent);
    const bool last = sent + piece == size;
    out += h2::frame(h2::DATA, last && end_stream ? h2::END_STREAM : 0, stream, std::string(piece, 'b'));
  }
  return out;
}

TEST(Http2Connection, PastTheBudgetTheStalledBodyIsRefusedAndAFreshStreamOnTheConnectionIsServed) {
  constexpr std::size_t CEILING = 256 * 1024;
  // Before the context: the connections it still holds at its end leave the budget.
  MemoryBudget budget(CEILING, MemoryBudget::Clock::now, [](std::string_view) {});
  asio::io_context context;
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  bool served = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
        RequestHandler handler([](const Request&, BodyReader& body) -> asio::awaitable<Response> {
          const auto read = co_await body.read_all(1024 * 1024);
          co_return Response{read.status == BodyResult::Status::ok ? 200u : 400u, {}, {}};
        });
        co_await serve_connection(std::move(socket), std::move(handler), budget);
        served = true;
      },
      asio::detached);

  tcp::socket client(context);
  client.connect(listener.local_endpoint());
  h2::Encoder encoder;
  // Stream 1 stalls past the budget, within its flow-control window; then stream 3 sends a small body.
  asio::write(client, asio::buffer(h2::join({h2::preface(), encoder.request(1, "POST", "/a", false),
                                             body_frames(1, 300 * 1024, false)})));
  h2::Decoder decoder;
  std::string chunk(4096, '\0');
  std::function<void()> read_more = [&] {
    client.async_read_some(asio::buffer(chunk), [&](asio::error_code error, std::size_t size) {
      decoder.feed(std::string_view(chunk.data(), size));
      if (!error) read_more();
    });
  };
  read_more();
  ASSERT_TRUE(run_until(context, [&] { return decoder.received.reset.contains(1); }));
  EXPECT_EQ(decoder.received.reset.at(1), std::uint32_t(NGHTTP2_REFUSED_STREAM));

  asio::write(client,
              asio::buffer(h2::join({encoder.request(3, "POST", "/b", false), body_frames(3, 1000, true)})));
  ASSERT_TRUE(run_until(context, [&] { return decoder.received.ended[3]; }));
  EXPECT_EQ(decoder.received.status.at(3), 200u);

  client.close();
  ASSERT_TRUE(run_until(context, [&] { return served; }));
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace morvane::http
