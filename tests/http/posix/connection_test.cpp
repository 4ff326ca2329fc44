#include "http/connection.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/limits.hpp"
#include "http/server.hpp"
#include "support/http2_frames.hpp"

namespace morvane::http {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// How long a handler waits for the other stream of its pair before it answers alone.
constexpr auto RENDEZVOUS_TIMEOUT = 5s;
constexpr auto RENDEZVOUS_POLL = 5ms;

namespace h2 = test::h2;

/// A reply far larger than the fixed send buffer, within the memory budget.
constexpr std::size_t LARGE_REPLY_SIZE = 8 * 1024 * 1024;

/// Bytes queued in the kernel for sending on established TCP sockets bound to `port` on this
/// machine, the largest of them (from /proc/net/tcp, where ports and counts are hexadecimal).
std::size_t largest_send_queue(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t largest = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01" || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    largest = std::max<std::size_t>(largest, std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
  }
  return largest;
}

/// Polls `done` on the handler's executor until it holds or the rendezvous time is up.
asio::awaitable<bool> wait_for(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto waited = 0ms; !done(); waited += RENDEZVOUS_POLL) {
    if (waited >= RENDEZVOUS_TIMEOUT) co_return false;
    timer.expires_after(RENDEZVOUS_POLL);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

/// A server on an ephemeral loopback port. /first and /second meet: /first answers only once the
/// client has received the reply to /second, and /second answers only while /first is in progress,
/// so the pair completes only when both streams are served at the same time, in either order.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.open(tcp::v4());
    listener_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    listener_.listen();
    port_ = listener_.local_endpoint().port();
    auto handler = [this](const Request& request, BodyReader& body) -> asio::awaitable<Response> {
      if (request.path() == "/first") {
        first_in_progress_ = true;
        const bool met = co_await wait_for([this] { return second_received_.load(); });
        first_in_progress_ = false;
        co_return Response{200, {}, met ? "first-after-second" : "first-alone"};
      }
      if (request.path() == "/second") {
        const bool met = co_await wait_for([this] { return first_in_progress_.load(); });
        co_return Response{200, {}, met ? "second-during-first" : "second-alone"};
      }
      if (request.path() == "/echo") {
        auto read = co_await body.read_all(1024);
        co_return Response{200, {}, read.status == BodyResult::Status::ok ? read.data : "body-error"};
      }
      if (request.path() == "/throw") {
        throw std::runtime_error("handler failed\non purpose");
      }
      if (request.path() == "/abandon") {
        co_await body.read_all(1024);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (auto waited = 0ms; !body.abandoned() && waited < 5s; waited += 10ms) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        abandoned_.set_value(body.abandoned());
        co_return Response{200, {}, "late"};
      }
      if (request.path() == "/authority") co_return Response{200, {}, request.authority};
      if (request.path() == "/large") co_return Response{200, {}, std::string(LARGE_REPLY_SIZE, 'x')};
      co_return Response{200, {}, std::string(request.target)};
    };
    server_.emplace(
        std::move(listener_), handler, [this] { return asio::make_strand(context_); }, budget_);
    asio::co_spawn(context_, server_->run(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }

  void TearDown() override {
    context_.stop();
    threads_.clear();
  }

  /// Sends `request` on a new connection and returns everything until the server closes it.
  std::string exchange(const std::string& request) {
    asio::io_context client;
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    asio::write(socket, asio::buffer(request));
    std::string reply;
    asio::error_code error;
    asio::read(socket, asio::dynamic_buffer(reply), error);
    return reply;
  }

  MemoryBudget budget_;
  asio::io_context context_;
  tcp::acceptor listener_{context_};
  std::optional<Server> server_;
  std::uint16_t port_ = 0;
  std::atomic<bool> first_in_progress_ = false;
  std::atomic<bool> second_received_ = false;
  std::promise<bool> abandoned_;
  std::vector<std::jthread> threads_;
};

/// A client connection whose reads give up after a deadline instead of hanging a failing test.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

  /// Reads until `marker` has arrived; false when the peer closed or 5 s passed first.
  bool read_until(std::string_view marker) {
    bool found = false;
    asio::async_read_until(socket_, asio::dynamic_buffer(received_), std::string(marker),
                           [&found](asio::error_code error, std::size_t) { found = !error; });
    return run() && found;
  }

  /// Reads until the peer closes; false when 5 s passed first.
  bool read_to_close() {
    asio::async_read(socket_, asio::dynamic_buffer(received_), [](asio::error_code, std::size_t) {});
    return run();
  }

  const std::string& received() const noexcept { return received_; }

 private:
  bool run() {
    context_.restart();
    context_.run_for(5s);
    const bool done = context_.stopped();
    if (!done) {
      socket_.cancel();
      context_.run();
    }
    return done;
  }

  asio::io_context context_;
  tcp::socket socket_{context_};
  std::string received_;
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  const auto reply =
      exchange("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\nConnection: close\r\n\r\n");
  const auto one = reply.find("\r\n\r\n/1");
  const auto two = reply.find("\r\n\r\n/2");
  const auto three = reply.find("\r\n\r\n/3");
  ASSERT_NE(three, std::string::npos) << reply;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

TEST_F(ConnectionTest, AnUnreadReplyHoldsNoMoreKernelMemoryThanTheFixedSendBuffer) {
  Client client(port_);
  client.send("GET /large HTTP/1.1\r\n\r\n");
  // The kernel doubles the size asked for and may queue one segment of 64 KiB past it; left to
  // itself it grows the buffer to several MiB.
  const std::size_t bound = 2 * SOCKET_SEND_BUFFER_SIZE + 64 * 1024;
  std::size_t largest = 0;
  for (auto waited = 0ms; waited < 500ms; waited += 10ms) {
    largest = std::max(largest, largest_send_queue(port_));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, bound);
}

TEST_F(ConnectionTest, UnreadBodiesAreSkippedAndReadBodiesArrive) {
  const auto reply = exchange(
      "POST /skip HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"
      "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("\r\n\r\n/skip"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\nabc"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\n/last"), std::string::npos) << reply;
}

TEST_F(ConnectionTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  const auto reply = exchange(
      "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nok");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok"));

  // The body is never asked for: no invitation, and the connection ends after the reply.
  const auto skipped = exchange("POST /skip HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(count(skipped, "HTTP/1.1"), 1u) << skipped;
  EXPECT_NE(skipped.find("connection: close"), std::string::npos);
}

TEST_F(ConnectionTest, ReplyComesBeforeAnUnreadBodyWhichIsThenDropped) {
  Client client(port_);
  client.send("POST /unread HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
  ASSERT_TRUE(client.read_until("\r\n\r\n/unread")) << client.received();
  EXPECT_EQ(client.received().find("connection: close"), std::string::npos);
  client.send(std::string(1000, 'x') + "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(client.read_to_close());
  EXPECT_NE(client.received().find("\r\n\r\n/last"), std::string::npos) << client.received();
}

TEST_F(ConnectionTest, BodyOverTheDropLimitIsAnsweredAndTheConnectionCloses) {
  // Announced: answered at once, then closed.
  Client announced(port_);
  announced.send("GET /huge HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n");
  ASSERT_TRUE(announced.read_to_close());
  EXPECT_NE(announced.received().find("connection: close\r\n\r\n/huge"), std::string::npos)
      << announced.received();

  // Received: a chunked body goes on past the limit; the next request is never served.
  Client received(port_);
  received.send("POST /chunks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(received.read_until("\r\n\r\n/chunks"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (int i = 0; i < 24; ++i) received.send(chunk);  // 1.5 MiB
  received.send("0\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(received.read_to_close());
  EXPECT_EQ(received.received().find("/next"), std::string::npos);
}

TEST_F(ConnectionTest, MalformedBufferedBodyIsRefusedInsteadOfTheReply) {
  const auto reply =
      exchange("POST /unread HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n")) << reply;
  EXPECT_EQ(reply.find("/unread"), std::string::npos);
}

TEST_F(ConnectionTest, MalformedHeadGetsAnEmptyReplyAndTheConnectionCloses) {
  const auto reply = exchange("GET / HTTP/1.1\r\nbroken header\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\ndate: ")) << reply;
  EXPECT_EQ(reply.find("/never"), std::string::npos);
}

TEST_F(ConnectionTest, Http10ClosesUnlessAskedToKeepAlive) {
  EXPECT_EQ(count(exchange("GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n"), "HTTP/1.0 200"), 1u);
  const auto kept = exchange("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(count(kept, "HTTP/1.0 200"), 2u) << kept;
  EXPECT_NE(kept.find("connection: keep-alive"), std::string::npos);
}

/// True once `stream` has ended.
h2::Connection::Done ended(std::int32_t stream) {
  return [stream](const h2::Received& received) { return received.ended.contains(stream); };
}

TEST_F(ConnectionTest, Http2StreamsOfOneConnectionAreServedConcurrently) {
  h2::Connection client(port_);
  const std::int32_t first = 1;
  const std::int32_t second = 3;
  client.send(h2::join({h2::preface(), client.encoder().request(first, "GET", "/first", true),
                        client.encoder().request(second, "GET", "/second", true)}));
  ASSERT_TRUE(client.read_until(ended(second)));
  second_received_ = true;
  ASSERT_TRUE(client.read_until(ended(first)));
  EXPECT_EQ(client.received().body.at(second), "second-during-first");
  EXPECT_EQ(client.received().body.at(first), "first-after-second");
  EXPECT_EQ(client.received().finish_order, (std::vector<std::int32_t>{second, first}));
}

TEST_F(ConnectionTest, Http2AuthorityReachesTheRequest) {
  h2::Connection client(port_);
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  const auto head = client.encoder().encode(
      {{":method", "GET"}, {":scheme", "http"}, {":path", "/authority"}, {":authority", authority}});
  client.send(h2::preface() + h2::Encoder::split(1, head, true));
  ASSERT_TRUE(client.read_until(ended(1)));
  EXPECT_EQ(client.received().body.at(1), "127.0.0.1:" + std::to_string(port_));
}

TEST_F(ConnectionTest, Http2RequestBodiesArrive) {
  h2::Connection client(port_);
  client.send(h2::join({h2::preface(), client.encoder().request(1, "POST", "/echo", false),
                        h2::frame(h2::DATA, h2::END_STREAM, 1, "xyz")}));
  ASSERT_TRUE(client.read_until(ended(1)));
  EXPECT_EQ(client.received().status.at(1), 200u);
  EXPECT_EQ(client.received().body.at(1), "xyz");
}

TEST_F(ConnectionTest, Http2StreamResetByThePeerAbandonsItsRequest) {
  // Head and body, then a reset while the handler runs; the connection itself stays open.
  auto abandoned = abandoned_.get_future();
  h2::Connection client(port_);
  client.send(h2::join({h2::preface(), client.encoder().request(1, "POST", "/abandon", false),
                        h2::frame(h2::DATA, h2::END_STREAM, 1, "{}")}));
  client.send(h2::rst_stream(1));
  EXPECT_TRUE(client.read_until([](const h2::Received& received) { return received.settings_acks > 0; }));
  ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(abandoned.get());
}

/// What an HTTP/1 client sends before it goes away while its request is being handled.
struct GoneClientCase {
  const char* name;
  std::string sent;
};

class Http1ClientGoneTest : public ConnectionTest, public ::testing::WithParamInterface<GoneClientCase> {};

TEST_P(Http1ClientGoneTest, AbandonsTheRequestBeingHandled) {
  auto abandoned = abandoned_.get_future();
  {
    Client client(port_);
    client.send(GetParam().sent);
  }  // closed while the handler runs
  ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(abandoned.get());
}

// A peek would see only the pipelined request, not the end of the stream behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1ClientGoneTest,
    ::testing::Values(GoneClientCase{"closed", "POST /abandon HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}"},
                      GoneClientCase{"closed_behind_a_pipelined_request",
                                     "POST /abandon HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}"
                                     "GET /next HTTP/1.1\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, AnHttp1ClientThatSendsItsNextRequestHasNotGone) {
  auto abandoned = abandoned_.get_future();
  Client client(port_);
  client.send("POST /abandon HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}GET /next HTTP/1.1\r\n\r\n");
  ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(abandoned.get());
  // Both replies come, in order: the pipelined request was kept for after the first.
  EXPECT_TRUE(client.read_until("late"));
  EXPECT_TRUE(client.read_until("/next"));
}

TEST_F(ConnectionTest, ExceptionOfAnHttp1HandlerEndsItsConnectionWithOneLineOnStandardError) {
  testing::internal::CaptureStderr();
  const auto reply = exchange("GET /throw HTTP/1.1\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
  const auto after = exchange("GET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string error = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, "");
  EXPECT_NE(after.find("\r\n\r\n/next"), std::string::npos) << after;
  EXPECT_EQ(error, "error: a connection ended by an exception: handler failed on purpose\n");
}

TEST_F(ConnectionTest, ExceptionOfAnHttp2HandlerResetsOnlyItsStream) {
  testing::internal::CaptureStderr();
  h2::Connection client(port_);
  client.send(h2::join({h2::preface(), client.encoder().request(1, "GET", "/throw", true),
                        client.encoder().request(3, "GET", "/fast", true)}));
  const bool both = client.read_until(
      [](const h2::Received& received) { return received.reset.contains(1) && received.ended.contains(3); });
  const std::string error = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both);
  EXPECT_EQ(client.received().body.at(3), "/fast");
  EXPECT_EQ(client.received().body.count(1), 0u);
  EXPECT_EQ(client.received().reset.at(1), std::uint32_t(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.received().reset.count(3), 0u);
  EXPECT_EQ(error, "error: an HTTP/2 request handler ended by an exception: handler failed on purpose\n");
}

/// A silent connection waiting for its client's first bytes, on a budget of its own.
struct SilentWait {
  asio::io_context context;
  MemoryBudget budget{MEMORY_BUDGET_BYTES, MemoryBudget::Clock::now, [](std::string_view) {}};
  tcp::acceptor listener{context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::socket client{context};
  bool spoken = false;
  bool claim_handed_over = false;

  SilentWait() {
    client.connect(listener.local_endpoint());
    when_client_speaks(
        listener.accept(),
        [this](std::unique_ptr<AcceptedConnection> accepted) {
          spoken = true;
          claim_handed_over = accepted != nullptr;
        },
        budget);
    context.poll();  // the waiter is set up on the socket's executor
  }
};

TEST(SilentConnection, ThePressureRuleClosesItAsIdleAndItsClaimLeavesTheBudget) {
  SilentWait wait;
  ASSERT_EQ(wait.budget.relieve_descriptor_shortage(), 1u);
  bool drained = false;
  asio::co_spawn(
      wait.context,
      [&]() -> asio::awaitable<void> {
        co_await wait.budget.drained(std::chrono::seconds(5));
        drained = true;
      },
      asio::detached);
  wait.context.run_for(1s);
  EXPECT_TRUE(drained);
  EXPECT_FALSE(wait.spoken);
  EXPECT_EQ(wait.budget.relieve_descriptor_shortage(), 0u) << "the closed connection is still registered";
  char byte = 0;
  asio::error_code error;
  wait.client.read_some(asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);
}

TEST(SilentConnection, BytesHandItsSocketAndClaimOverSoThatItIsNoLongerAWaiterToClose) {
  SilentWait wait;
  asio::write(wait.client, asio::buffer(std::string_view("GET")));
  ASSERT_TRUE(wait.context.run_one_for(1s) > 0);
  EXPECT_TRUE(wait.spoken);
  EXPECT_TRUE(wait.claim_handed_over);
  // The speaker dropped the claim: nothing is left for the pressure rule.
  EXPECT_EQ(wait.budget.relieve_descriptor_shortage(), 0u);
}

}  // namespace
}  // namespace morvane::http
