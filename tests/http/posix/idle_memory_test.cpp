// Heap memory that idle connections hold in the server, read from glibc's counters (so the tests
// skip themselves under a sanitizer, whose allocator those counters do not see).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/limits.hpp"
#include "http/memory_budget.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/http2_frames.hpp"

namespace morvane::http {
namespace {

using asio::ip::tcp;

/// Connections held at once: enough that the server's other allocations (one of a few KiB that is
/// made or not, by timing) vanish in the figure, and few enough for the default descriptor limit.
constexpr long IDLE_CONNECTIONS = 400;
/// What a connection that has sent nothing may hold: its reactor state and one wait, no
/// coroutine and no buffer.
constexpr long SILENT_CONNECTION_BOUND = 1024;
/// What a connection waiting for more of its request, or for its next one, may hold once idle:
/// well under one read buffer.
constexpr long WAITING_CONNECTION_BOUND = READ_BUFFER_SIZE / 2;

/// What an HTTP/2 connection that has served requests may keep resident once idle: nghttp2's
/// session and header tables, the connection and its readiness wait, less than one read buffer.
constexpr long IDLE_HTTP2_CONNECTION_BOUND = READ_BUFFER_SIZE;

/// Heap that an HTTP/2 connection which has only settled its settings may hold once idle: nghttp2's
/// session and header tables (5.1 KB), the connection, its record and one readiness wait; no
/// coroutine frame (they would add 1.5 KB), no buffer.
constexpr long SETTLED_HTTP2_CONNECTION_BOUND = 7 * 1024 + 512;

/// Resident bytes of this process.
long resident() {
  long pages = 0;
  long resident_pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident_pages);
  std::fclose(statm);
  return read == 2 ? resident_pages * ::sysconf(_SC_PAGESIZE) : 0;
}

/// Bytes of the heap in use, across every malloc arena.
long heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

/// One client socket with no library around it, so that the client side allocates nothing.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  RawClient& operator=(RawClient&&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const noexcept { return connected_; }
  bool send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  /// Reads until `marker` has arrived; false when the peer closed first.
  bool read_until(std::string_view marker) const {
    std::string received;
    char chunk[1024];
    while (received.find(marker) == std::string::npos) {
      const ssize_t size = ::recv(fd_, chunk, sizeof chunk, 0);
      if (size <= 0) return false;
      received.append(chunk, static_cast<std::size_t>(size));
    }
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
};

/// Echoes the request body, so that a body can be left half sent.
asio::awaitable<Response> echo(const Request&, BodyReader& body) {
  BodyResult read = co_await body.read_all(MAX_BODY_SIZE);
  co_return Response{200, {}, "echo:" + read.data};
}

/// The accept loop on one server thread, and clients that each hold one connection to it.
class IdleMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator is not counted by mallinfo2";
#endif
    listener_.open(tcp::v4());
    listener_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    listener_.listen();
    port_ = listener_.local_endpoint().port();
    RequestHandler handler([](const Request& request) -> Decision {
      if (request.path() == "/echo") return Deferred{&echo, true};
      return Response{200, {}, "pong"};
    });
    server_.emplace(
        std::move(listener_), handler, [this] { return context_.get_executor(); }, budget_);
    asio::co_spawn(context_, server_->run(), asio::detached);
    thread_ = std::jthread([this] { context_.run(); });
    settle();
    clients_.reserve(IDLE_CONNECTIONS);
    before_ = heap_in_use();
  }

  void TearDown() override {
    clients_.clear();
    context_.stop();
  }

  /// Answers one request on a fresh connection: the single server thread has then taken up
  /// every connection made before it.
  void settle() const {
    RawClient probe(port_);
    ASSERT_TRUE(probe.send("GET /settle HTTP/1.1\r\nconnection: close\r\n\r\n"));
    ASSERT_TRUE(probe.read_until("pong"));
  }

  void open_clients() {
    for (long i = 0; i < IDLE_CONNECTIONS; ++i) {
      clients_.emplace_back(port_);
      ASSERT_TRUE(clients_.back().connected());
    }
    settle();
  }

  /// Sends `bytes` on every connection and reads each one's reply (up to the `reply` marker), or
  /// without one, settles so that the server has taken the bytes.
  void exchange(std::string_view bytes, std::string_view reply = {}) const {
    for (const auto& client : clients_) ASSERT_TRUE(client.send(bytes));
    if (reply.empty()) {
      settle();
      return;
    }
    for (const auto& client : clients_) ASSERT_TRUE(client.read_until(reply));
  }

  /// Heap bytes held per connection beyond the figure before they were opened.
  long per_connection() const { return (heap_in_use() - before_) / IDLE_CONNECTIONS; }

  /// Whether the figure per connection comes down to `bound` in time (idle memory goes back
  /// after a delay).
  bool comes_down_to(long bound) const {
    return test::eventually([&] { return per_connection() <= bound; });
  }

  MemoryBudget budget_;
  asio::io_context context_{1};
  tcp::acceptor listener_{context_};
  std::optional<Server> server_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
  std::vector<RawClient> clients_;
  long before_ = 0;
};

TEST_F(IdleMemoryTest, SilentConnectionsHoldNoCoroutineAndNoBuffer) {
  open_clients();
  EXPECT_LE(per_connection(), SILENT_CONNECTION_BOUND);
  exchange("GET /late HTTP/1.1\r\n\r\n", "pong");  // and they are served once they speak
}

TEST_F(IdleMemoryTest, ConnectionsWaitingForTheBudgetHoldTheirHeadButNoReadBuffer) {
  // Another holder takes the whole budget, so that every head past its share waits for room.
  BudgetHolder hog(budget_, context_.get_executor(), BudgetHolder::Kind::stream, {});
  hog.charge(GUARANTEED_SHARE_BYTES + MEMORY_BUDGET_BYTES);
  open_clients();
  exchange("GET /a HTTP/1.1\r\n\r\n", "pong");  // busy now: the next read comes with a buffer
  const std::string head = "GET /x HTTP/1.1\r\nx-fill: " + std::string(READ_BUFFER_SIZE, 'a');
  exchange(head);
  EXPECT_LT(per_connection(), static_cast<long>(head.size() + READ_BUFFER_SIZE / 2))
      << "a waiting connection keeps a read buffer beside its head";
  hog.release(hog.held());
  exchange("\r\n\r\n", "pong");
}

struct WaitingCase {
  const char* name;
  const char* first;        // what each client sends first
  const char* first_reply;  // the reply it reads before it pauses, if any
  const char* rest;         // what it sends after the pause
  const char* reply;        // what then comes back
};

class IdleMemoryWaitTest : public IdleMemoryTest, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(IdleMemoryWaitTest, WaitingConnectionsGiveTheirBuffersBackAndGoOn) {
  const WaitingCase& c = GetParam();
  open_clients();
  exchange(c.first, c.first_reply);
  EXPECT_TRUE(comes_down_to(WAITING_CONNECTION_BOUND)) << per_connection() << " bytes per connection";
  exchange(c.rest, c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleMemoryWaitTest,
    ::testing::Values(WaitingCase{"half_request_line", "GET /ping ", "", "HTTP/1.1\r\n\r\n", "pong"},
                      WaitingCase{"half_head", "GET /ping HTTP/1.1\r\nx-a: b\r\n", "", "\r\n", "pong"},
                      WaitingCase{"next_request", "GET /a HTTP/1.1\r\n\r\n", "pong",
                                  "GET /b HTTP/1.1\r\n\r\n", "pong"},
                      WaitingCase{"half_body", "POST /echo HTTP/1.1\r\ncontent-length: 10\r\n\r\n01234", "",
                                  "56789", "echo:0123456789"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdleMemoryTest, Http2ConnectionsThatOnlySettledTheirSettingsWaitWithoutCoroutinesOrBuffers) {
  namespace h2 = test::h2;
  open_clients();
  // The server's own SETTINGS comes first: its frame head has type 4, no flags, stream 0.
  exchange(h2::preface(), std::string_view("\x04\x00\x00\x00\x00\x00", 6));
  exchange(h2::frame(h2::SETTINGS, h2::ACK, 0, ""));
  EXPECT_TRUE(comes_down_to(SETTLED_HTTP2_CONNECTION_BOUND)) << per_connection() << " bytes per connection";
  h2::Encoder encoder;
  exchange(h2::frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, 1,
                     encoder.encode(
                         {{":method", "GET"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/x"}})),
           "pong");  // and they are served once they ask
}

TEST_F(IdleMemoryTest, Http2ConnectionsGiveBackTheirBuffersOnceIdle) {
  namespace h2 = test::h2;
  h2::Encoder encoder;  // one encoding serves every connection: each has a decoder of its own
  const h2::Fields fields{{":method", "GET"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/x"}};
  const std::string first = h2::join(
      {h2::preface(), h2::frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, 1, encoder.encode(fields))});
  const std::string second =
      h2::frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, 3, encoder.encode(fields));
  const std::string third =
      h2::frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, 5, encoder.encode(fields));
  // The read buffer and nghttp2's frame buffer are pages of their own, which the heap's figures
  // do not see: this counts resident memory.
  const long before = resident();
  open_clients();
  exchange(first, "pong");
  exchange(second, "pong");  // a busy connection: its read waits with the buffer
  const auto per_connection = [&] { return (resident() - before) / IDLE_CONNECTIONS; };
  const long busy = per_connection();
  // At least the page that reads wrote to and the one that the replies were framed in go back.
  const long page = ::sysconf(_SC_PAGESIZE);
  EXPECT_TRUE(test::eventually([&] {
    return per_connection() <= std::min(busy - page, IDLE_HTTP2_CONNECTION_BOUND);
  })) << busy
      << " bytes per busy connection, " << per_connection() << " idle";
  exchange(third, "pong");
}

}  // namespace
}  // namespace morvane::http
