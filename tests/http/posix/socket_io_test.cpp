#include "http/socket_io.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/eventually.hpp"

namespace morvane::http {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

/// Bounds that a test never reaches.
constexpr std::size_t FAR_BYTES = std::size_t(1) << 40;
constexpr std::chrono::milliseconds FAR_TIME = 1h;

/// A loopback connection whose service end drains in `linger_close` on a thread of its own, and
/// closes once that has ended; the test plays the peer on the other end with blocking calls.
class LingerCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor listener(service_context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    peer_.connect(listener.local_endpoint());
    service_ = listener.accept();
  }

  void TearDown() override {
    ::shutdown(peer_.native_handle(), SHUT_RDWR);  // a peer thread blocked in a write returns
    if (peer_thread_.joinable()) peer_thread_.join();
    if (runner_.joinable()) runner_.join();
  }

  /// Writes `reply` on the service end, then drains it within `bounds`.
  void start(LingerBounds bounds, std::string_view reply = {}) {
    asio::write(service_, asio::buffer(reply.data(), reply.size()));
    asio::co_spawn(service_context_, linger_close(service_, bounds), [this](std::exception_ptr) {
      asio::error_code ignored;
      service_.close(ignored);
      ended_ = true;
    });
    runner_ = std::thread([this] { service_context_.run(); });
  }

  /// Writes `chunk` bytes every `pause` on a thread of its own until the connection breaks.
  void keep_sending(std::size_t chunk, std::chrono::milliseconds pause) {
    peer_thread_ = std::thread([this, chunk, pause] {
      const std::string bytes(chunk, 'x');
      for (asio::error_code error; !error;) {
        sent_ += asio::write(peer_, asio::buffer(bytes), error);
        std::this_thread::sleep_for(pause);
      }
    });
  }

  asio::io_context service_context_;
  tcp::socket service_{service_context_};
  asio::io_context peer_context_;
  tcp::socket peer_{peer_context_};
  std::thread runner_;
  std::thread peer_thread_;
  std::atomic<bool> ended_ = false;
  std::atomic<std::size_t> sent_ = 0;
};

TEST_F(LingerCloseTest, EndsItsSendingSideAndDrainsUntilThePeerCloses) {
  // Within the time bound, the peer's first read ends only if the sending side was shut down.
  start(LingerBounds{FAR_BYTES, FAR_TIME, test::PROMPT_DEADLINE}, "reply");
  std::string received;
  asio::error_code error;
  asio::read(peer_, asio::dynamic_buffer(received), error);
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_EQ(received, "reply");

  // More than the socket buffers hold: it all goes through only if the service end reads it.
  const std::string rest(16 * 1024 * 1024, 'x');
  asio::write(peer_, asio::buffer(rest), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_FALSE(ended_);
  peer_.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(test::eventually([this] { return ended_.load(); }));
}

/// A peer that never closes, and the bound that ends the drain anyway.
struct BoundCase {
  const char* name;
  LingerBounds bounds;
  std::size_t chunk;  // bytes the peer writes each time; 0: it stays silent
  std::chrono::milliseconds pause;
};

class LingerBoundsTest : public LingerCloseTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(LingerBoundsTest, EndTheDrainOfAPeerThatNeverCloses) {
  const BoundCase& c = GetParam();
  start(c.bounds);
  if (c.chunk > 0) keep_sending(c.chunk, c.pause);
  EXPECT_TRUE(test::eventually([this] { return ended_.load(); }));
  if (c.bounds.bytes < FAR_BYTES) EXPECT_GE(sent_.load(), c.bounds.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LingerBoundsTest,
    ::testing::Values(BoundCase{"Bytes", {1024 * 1024, FAR_TIME, FAR_TIME}, 64 * 1024, 0ms},
                      BoundCase{"Idle", {FAR_BYTES, 200ms, FAR_TIME}, 0, 0ms},
                      BoundCase{"TotalTimeWhileThePeerTrickles", {FAR_BYTES, FAR_TIME, 300ms}, 1, 20ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::http
