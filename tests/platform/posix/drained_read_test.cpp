#include "platform/drained_read.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace morvane::platform {
namespace {

using asio::ip::tcp;

/// What one read gave: the error and the bytes.
struct Read {
  asio::error_code error;
  std::string bytes;
};

/// A loopback connection: the test writes on the peer end with blocking calls and reads the service
/// end with the drained read, one read at a time, on the test's thread.
class DrainedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor listener(context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    peer_.connect(listener.local_endpoint());
    service_ = listener.accept();
    service_.non_blocking(true);
  }

  void send(std::string_view bytes) { asio::write(peer_, asio::buffer(bytes.data(), bytes.size())); }

  /// One read of at most `room` bytes; `timed_out` when it did not complete in time.
  Read read(std::size_t room, asio::cancellation_slot slot = {}) {
    std::string buffer(room, '\0');
    std::optional<Read> done;
    reader_.async_read_some(service_, asio::buffer(buffer),
                            asio::bind_cancellation_slot(slot, [&](asio::error_code error, std::size_t size) {
                              done = Read{error, buffer.substr(0, size)};
                            }));
    context_.restart();
    const auto deadline = std::chrono::steady_clock::now() + test::PROMPT_DEADLINE;
    while (!done && std::chrono::steady_clock::now() < deadline) context_.run_one_until(deadline);
    return done.value_or(Read{asio::error::timed_out, {}});
  }

  /// One read that waits for `bytes`, sent once it waits: their readiness is reported to the reactor.
  Read read_while_sent(std::size_t room, std::string bytes) {
    std::thread later([this, bytes] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      send(bytes);
    });
    const Read done = read(room);
    later.join();
    return done;
  }

  asio::io_context context_;
  DrainedReader reader_{context_.get_executor()};
  tcp::socket service_{context_};
  asio::io_context peer_context_;
  tcp::socket peer_{peer_context_};
};

TEST_F(DrainedReadTest, BytesThatArriveAfterAShortReadReachTheNextRead) {
  send("ab");
  EXPECT_EQ(read(16).bytes, "ab");
  // Arrived while no read waited: the readiness they bring is not lost.
  send("cd");
  EXPECT_EQ(read(16).bytes, "cd");
  // And while the next read waits.
  EXPECT_EQ(read_while_sent(16, "ef").bytes, "ef");
}

TEST_F(DrainedReadTest, AReadThatFillsItsRoomLeavesTheRestForTheNextRead) {
  EXPECT_EQ(read_while_sent(4, "abcdef").bytes, "abcd");
  EXPECT_EQ(read(16).bytes, "ef");
}

TEST_F(DrainedReadTest, TheEndOfTheStreamAfterAShortReadEndsTheNextRead) {
  send("ab");
  EXPECT_EQ(read(16).bytes, "ab");
  peer_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read(16).error, asio::error::eof);
}

TEST_F(DrainedReadTest, ACancelledReadEndsAbortedAndLeavesTheBytesForTheNext) {
  send("ab");
  EXPECT_EQ(read(16).bytes, "ab");
  asio::cancellation_signal cancel;
  asio::post(context_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(read(16, cancel.slot()).error, asio::error::operation_aborted);
  send("cd");
  EXPECT_EQ(read(16).bytes, "cd");
}

/// Echoes what `socket` sends until it closes.
asio::awaitable<void> echo(tcp::socket& socket) {
  DrainedReader reader(socket.get_executor());
  std::string room(64, '\0');
  for (;;) {
    asio::error_code error;
    const std::size_t size = co_await reader.async_read_some(
        socket, asio::buffer(room), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    co_await asio::async_write(socket, asio::buffer(room.data(), size),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

/// Sends `rounds` messages in two pieces each and reads each echo back: true if all came back.
asio::awaitable<bool> ping_pong(tcp::socket& socket, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const std::string message = "message " + std::to_string(i) + ";";
    const std::size_t half = message.size() / 2;
    co_await asio::async_write(socket, asio::buffer(message.data(), half), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(message.data() + half, message.size() - half),
                               asio::use_awaitable);
    std::string back(message.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(back), asio::use_awaitable);
    if (back != message) co_return false;
  }
  co_return true;
}

TEST_F(DrainedReadTest, NoReadinessIsLostWhileSeveralThreadsRunTheContext) {
  // Each message arrives in pieces, often while no read waits and while another thread waits on
  // the reactor: a lost readiness would leave the echo waiting and the exchange unfinished.
  constexpr int ROUNDS = 5000;
  constexpr int THREADS = 3;
  asio::co_spawn(context_, echo(service_), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) threads.emplace_back([this] { context_.run(); });
  std::future<bool> exchanged = asio::co_spawn(peer_context_, ping_pong(peer_, ROUNDS), asio::use_future);
  std::thread peer_thread([this] { peer_context_.run(); });
  const bool finished = exchanged.wait_for(test::PROMPT_DEADLINE * 3) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the exchange stalled";
  if (finished) EXPECT_TRUE(exchanged.get());
  // The end of the stream ends the echo, and with it the service threads; a stalled one is closed.
  asio::error_code ignored;
  peer_.shutdown(tcp::socket::shutdown_both, ignored);
  if (!finished) asio::post(context_, [this] { service_.close(); });
  peer_context_.stop();
  peer_thread.join();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace morvane::platform
