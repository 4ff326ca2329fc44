#include "http/connection.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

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
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/control/control_api.hpp"

namespace morvane::http {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// How long a handler waits for the other stream of its pair before it answers alone.
constexpr auto RENDEZVOUS_TIMEOUT = 5s;
constexpr auto RENDEZVOUS_POLL = 5ms;
// How long the client waits for the replies: past both handlers' waits.
constexpr auto EXCHANGE_TIMEOUT = 3 * RENDEZVOUS_TIMEOUT;

/// A minimal HTTP/2 client (prior knowledge) on one connection: submit requests, then run the
/// exchange until every stream has closed.
class Http2Client {
 public:
  struct Stream {
    std::string status;
    std::string body;
    bool closed = false;
  };

  /// Called on the client's thread as each stream closes.
  std::function<void(std::int32_t)> on_closed;

  explicit Http2Client(std::uint16_t port) : socket_(context_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    session_.reset(session);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }

  /// Queues a request; nothing is sent before `run`.
  std::int32_t request(std::string method, std::string path, std::string body = {}) {
    auto pending = std::make_unique<PendingRequest>(std::move(method), std::move(path), std::move(body));
    const std::string authority = "127.0.0.1";
    const nghttp2_nv headers[] = {field(":method", pending->method), field(":scheme", "http"),
                                  field(":authority", authority), field(":path", pending->path)};
    nghttp2_data_provider body_provider{};
    body_provider.source.ptr = pending.get();
    body_provider.read_callback = read_body;
    const bool has_body = !pending->body.empty();
    const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, headers, std::size(headers),
                                                   has_body ? &body_provider : nullptr, nullptr);
    requests_.push_back(std::move(pending));
    streams_[id];
    return id;
  }

  /// Sends and receives until all streams closed; false if the connection ended or time ran out first.
  bool run() {
    const auto deadline = std::chrono::steady_clock::now() + EXCHANGE_TIMEOUT;
    for (;;) {
      if (!flush()) return false;
      if (all_closed()) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
      char chunk[4096];
      asio::error_code error;
      const std::size_t size = socket_.read_some(asio::buffer(chunk), error);
      if (error) return false;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk);
      if (nghttp2_session_mem_recv(session_.get(), bytes, size) != static_cast<ssize_t>(size)) return false;
    }
  }

  const Stream& stream(std::int32_t id) { return streams_[id]; }
  /// Stream ids in the order their replies ended.
  const std::vector<std::int32_t>& close_order() const { return close_order_; }

 private:
  struct PendingRequest {
    std::string method;
    std::string path;
    std::string body;
    std::size_t sent = 0;
  };

  struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  static nghttp2_nv field(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(session_.get(), &data);
      if (size < 0) return false;
      if (size == 0) return true;
      asio::error_code error;
      asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(size)), error);
      if (error) return false;
    }
  }

  bool all_closed() const {
    return std::all_of(streams_.begin(), streams_.end(),
                       [](const auto& entry) { return entry.second.closed; });
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& pending = *static_cast<PendingRequest*>(source->ptr);
    const std::size_t size = std::min(length, pending.body.size() - pending.sent);
    std::copy_n(pending.body.data() + pending.sent, size, buffer);
    pending.sent += size;
    if (pending.sent == pending.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size, std::uint8_t,
                       void* user) {
    auto& self = *static_cast<Http2Client*>(user);
    if (std::string_view(reinterpret_cast<const char*>(name), name_size) == ":status") {
      self.streams_[frame->hd.stream_id].status.assign(reinterpret_cast<const char*>(value), value_size);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t size, void* user) {
    static_cast<Http2Client*>(user)->streams_[id].body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<Http2Client*>(user);
    self.streams_[id].closed = true;
    self.close_order_.push_back(id);
    if (self.on_closed) self.on_closed(id);
    return 0;
  }

  asio::io_context context_;
  tcp::socket socket_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::vector<std::unique_ptr<PendingRequest>> requests_;  // the body providers point into these
  std::map<std::int32_t, Stream> streams_;
  std::vector<std::int32_t> close_order_;
};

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
      co_return Response{200, {}, std::string(request.target)};
    };
    asio::co_spawn(context_,
                   hub::serve_connections(listener_, handler, [this] { return asio::make_strand(context_); }),
                   asio::detached);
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

  /// Output of a command line.
  static std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
    return out;
  }

  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  asio::io_context context_;
  tcp::acceptor listener_{context_};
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

TEST_F(ConnectionTest, Http2StreamsOfOneConnectionAreServedConcurrently) {
  Http2Client client(port_);
  const std::int32_t first = client.request("GET", "/first");
  const std::int32_t second = client.request("GET", "/second");
  client.on_closed = [&](std::int32_t id) {
    if (id == second) second_received_ = true;
  };
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.stream(second).body, "second-during-first");
  EXPECT_EQ(client.stream(first).body, "first-after-second");
  EXPECT_EQ(client.close_order(), (std::vector<std::int32_t>{second, first}));
}

TEST_F(ConnectionTest, Http2AuthorityReachesTheRequest) {
  const auto out = run("curl -s --http2-prior-knowledge '" + url("/authority") + "'");
  EXPECT_EQ(out, "127.0.0.1:" + std::to_string(port_));
}

TEST_F(ConnectionTest, Http2RequestBodiesArrive) {
  Http2Client client(port_);
  const std::int32_t echo = client.request("POST", "/echo", "xyz");
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.stream(echo).status, "200");
  EXPECT_EQ(client.stream(echo).body, "xyz");
}

TEST_F(ConnectionTest, Http2StreamResetByThePeerAbandonsItsRequest) {
  // Head and body, then a reset while the handler runs; the connection itself stays open.
  const std::string client = R"(
import socket, sys, h2.config, h2.connection
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
c.send_headers(1, [(":method", "POST"), (":path", "/abandon"), (":scheme", "http"), (":authority", "x")])
c.send_data(1, b"{}", end_stream=True)
s.sendall(c.data_to_send())
c.reset_stream(1)
s.sendall(c.data_to_send())
s.recv(65536)
print("sent")
)";
  auto abandoned = abandoned_.get_future();
  EXPECT_EQ(run("/usr/bin/python3 -c '" + client + "' " + std::to_string(port_)), "sent\n");
  ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(abandoned.get());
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
  const std::string client = R"(
import socket, sys, h2.config, h2.connection, h2.events
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
for stream, path in ((1, "/throw"), (3, "/fast")):
    c.send_headers(stream, [(":method", "GET"), (":path", path), (":scheme", "http"), (":authority", "x")], end_stream=True)
s.sendall(c.data_to_send())
seen = []
while len(seen) < 2:
    for event in c.receive_data(s.recv(65536)):
        if isinstance(event, h2.events.StreamReset):
            seen.append("reset %d code %d" % (event.stream_id, event.error_code))
        elif isinstance(event, h2.events.DataReceived):
            seen.append("data %d %s" % (event.stream_id, event.data.decode()))
    s.sendall(c.data_to_send())
print(sorted(seen))
)";
  testing::internal::CaptureStderr();
  const auto out = run("/usr/bin/python3 -c '" + client + "' " + std::to_string(port_));
  const std::string error = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "['data 3 /fast', 'reset 1 code 2']\n");
  EXPECT_EQ(error, "error: an HTTP/2 request handler ended by an exception: handler failed on purpose\n");
}
}  // namespace
}  // namespace morvane::http
