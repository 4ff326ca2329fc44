#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "http/connection.hpp"
#include "http/limits.hpp"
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
  // The loop may have ended earlier, while the connection waited idle: the close comes after it.
  ASSERT_TRUE(run_until(context, [&] { return served && budget.used() == 0; })) << budget.used();
}

TEST(Http2Connection, WhileItsTaskWorksOnABodyItHasReadTheConnectionWaitsForTheServiceNotItsPeer) {
  constexpr std::size_t CEILING = 256 * 1024;
  MemoryBudget::Clock::duration later{};  // the budget's clock runs ahead by this much
  MemoryBudget budget(
      CEILING, [&] { return MemoryBudget::Clock::now() + later; }, [](std::string_view) {});
  asio::io_context context;
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::steady_timer work_done(context, asio::steady_timer::time_point::max());
  bool body_read = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
        RequestHandler handler([&](const Request&, BodyReader& body) -> asio::awaitable<Response> {
          const auto read = co_await body.read_all(1024);
          body_read = true;
          asio::error_code ignored;  // the cancel is the end of the work
          co_await work_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          co_return Response{read.status == BodyResult::Status::ok ? 200u : 400u, {}, {}};
        });
        co_await serve_connection(std::move(socket), std::move(handler), budget);
      },
      asio::detached);

  h2::Connection client(context, listener.local_endpoint().port());
  client.send(h2::join(
      {h2::preface(), client.encoder().request(1, "POST", "/start", false), body_frames(1, 100, true)}));
  ASSERT_TRUE(run_until(context, [&] { return body_read; }));
  // The service works on the request for long; then a holder that moved a moment ago takes the
  // budget past its ceiling. The connection has not been still: it waits for the service.
  later = std::chrono::seconds(10);
  bool other_closed = false;
  BudgetHolder other(budget, context.get_executor(), BudgetHolder::Kind::stream,
                     [&](Eviction) { other_closed = true; });
  other.note_progress();
  other.charge(CEILING);
  ASSERT_TRUE(run_until(context, [&] { return other_closed; }));

  work_done.cancel();
  ASSERT_TRUE(client.read_until([](const h2::Received& r) { return r.ended.contains(1) || r.goaway; }));
  EXPECT_FALSE(client.received().goaway);
  EXPECT_EQ(client.received().status.at(1), 200u);
  EXPECT_FALSE(client.received().reset.contains(1));
}

/// One connection served on a context that the client's reads run too; the handler answers every
/// request at once, and lives as long as the connection holds a copy of it.
class IdleHttp2Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.emplace(*context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto probe = std::make_shared<Probe>();
    handler_alive_ = probe;
    RequestHandler handler([probe](const Request& request) -> Decision {
      return Response{200, {}, "pong:" + std::string(request.path())};
    });
    asio::co_spawn(
        *context_,
        [this, handler = std::move(handler)]() mutable -> asio::awaitable<void> {
          tcp::socket socket = co_await listener_->async_accept(asio::use_awaitable);
          co_await serve_connection(std::move(socket), std::move(handler), budget_);
          ++loops_ended_;
        },
        asio::detached);
    client_.emplace(*context_, listener_->local_endpoint().port());
    client_->send(h2::preface());
    // The requests come after the exchange of settings, each as the peer's next bytes.
    ASSERT_TRUE(client_->read_until([](const h2::Received& r) { return r.settings_acks > 0; }));
  }

  /// Asks for `path` on `stream` and reads the reply.
  void ask(std::int32_t stream, const std::string& path) {
    client_->send(client_->encoder().request(stream, "GET", path, true));
    ASSERT_TRUE(client_->read_until([stream](const h2::Received& r) { return r.ended.contains(stream); }));
    EXPECT_EQ(client_->received().status.at(stream), 200u);
    EXPECT_EQ(client_->received().body.at(stream), "pong:" + path);
  }

  /// Waits until the connection, busy after `ask`, has given its read buffer back and waits idle:
  /// the loop that served it has ended, and the connection is still there.
  bool waits_idle() {
    const std::size_t busy = budget_.used();
    return run_until(*context_, [&] {
      return budget_.used() + READ_BUFFER_SIZE <= busy && loops_ended_ == 1 && !handler_alive_.expired();
    });
  }

  bool connection_gone() {
    return run_until(*context_, [&] { return handler_alive_.expired() && budget_.used() == 0; });
  }

  // The budget before the context: connections that the context still holds at its end leave it.
  MemoryBudget budget_;
  std::unique_ptr<asio::io_context> context_ = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> listener_;
  std::optional<h2::Connection> client_;
  std::weak_ptr<Probe> handler_alive_;
  int loops_ended_ = 0;
};

TEST_F(IdleHttp2Connection, WaitsWithoutItsLoopAndIsServedEachTimeThePeerSpeaksAgain) {
  ask(1, "/first");
  ASSERT_TRUE(waits_idle());
  ask(3, "/second");
  ASSERT_TRUE(waits_idle());  // once more, in the loop that the wait started
  ask(5, "/third");
  client_->close();
  EXPECT_TRUE(connection_gone());
}

TEST_F(IdleHttp2Connection, ClosedByThePressureRuleWhileIdleItSendsAGoawayFirst) {
  ask(1, "/first");
  ASSERT_TRUE(waits_idle());
  EXPECT_EQ(budget_.relieve_descriptor_shortage(), 1u);
  ASSERT_TRUE(client_->read_to_close());
  EXPECT_TRUE(client_->received().goaway);
  EXPECT_EQ(client_->received().goaway_code, std::uint32_t(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(connection_gone());
}

TEST_F(IdleHttp2Connection, AServiceThatEndsWhileItWaitsIdleLetsItGo) {
  ask(1, "/first");
  ASSERT_TRUE(waits_idle());
  // As the service ends: its contexts stop and go with what they hold, nothing run any more.
  context_->stop();
  client_.reset();
  listener_.reset();
  context_.reset();
  EXPECT_TRUE(handler_alive_.expired());
  EXPECT_EQ(budget_.used(), 0u);
}

}  // namespace
}  // namespace morvane::http
