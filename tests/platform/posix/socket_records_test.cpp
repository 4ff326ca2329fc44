#include "platform/socket_records.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::platform {
namespace {

using Socket = asio::local::stream_protocol::socket;

/// Both ends of a local stream, assigned from native handles as the service's sockets are.
std::pair<Socket, Socket> socket_pair(asio::io_context& context) {
  std::array<int, 2> fds{};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
  Socket first(context), second(context);
  first.assign(asio::local::stream_protocol(), fds[0]);
  second.assign(asio::local::stream_protocol(), fds[1]);
  return {std::move(first), std::move(second)};
}

/// Opens and closes `pairs` socket pairs, which leaves their records with the reactor.
void open_and_close(asio::io_context& context, std::size_t pairs) {
  std::vector<std::pair<Socket, Socket>> open;
  for (std::size_t i = 0; i < pairs; ++i) open.push_back(socket_pair(context));
}

TEST(SocketRecords, ReleaseDestroysTheKeptRecordsAndNewSocketsStillWork) {
  asio::io_context context(1);
  open_and_close(context, 200);
  ASSERT_GE(kept_socket_records(context), 400u);

  release_socket_records(context.get_executor());
  context.run();
  EXPECT_EQ(kept_socket_records(context), 0u);

  auto [reader, writer] = socket_pair(context);
  std::string received(5, '\0');
  std::optional<asio::error_code> read_error;
  asio::async_read(reader, asio::buffer(received),
                   [&](const asio::error_code& error, std::size_t) { read_error = error; });
  asio::async_write(writer, asio::buffer(std::string_view("hello")),
                    [](const asio::error_code&, std::size_t) {});
  context.restart();
  context.run();
  ASSERT_TRUE(read_error.has_value());
  EXPECT_FALSE(*read_error);
  EXPECT_EQ(received, "hello");
}

// Two sockets made readable by one epoll_wait: the first handler closes the other socket, whose
// record is then free but still queued to be performed, and releases at once. Under the address
// sanitizer a record destroyed before that queued work ran shows as a use after free.
TEST(SocketRecords, RecordStillQueuedWhenItsSocketClosesIsDestroyedOnlyAfterItRan) {
  asio::io_context context(1);
  auto first = socket_pair(context);
  auto second = socket_pair(context);
  std::array<char, 1> first_byte{}, second_byte{};
  int completions = 0;
  Socket* readers[] = {&first.first, &second.first};
  auto on_read = [&](int index) {
    return [&, index](const asio::error_code&, std::size_t) {
      if (++completions > 1) return;
      asio::error_code ignored;
      readers[1 - index]->close(ignored);
      release_socket_records(context.get_executor());
    };
  };
  first.first.async_read_some(asio::buffer(first_byte), on_read(0));
  second.first.async_read_some(asio::buffer(second_byte), on_read(1));
  ASSERT_EQ(::write(first.second.native_handle(), "a", 1), 1);
  ASSERT_EQ(::write(second.second.native_handle(), "b", 1), 1);
  context.run();
  EXPECT_EQ(completions, 2);  // the other read ends as aborted
  EXPECT_EQ(kept_socket_records(context), 0u);
}

// The context ends while the released records wait for their grace period: they go back to the
// reactor, which frees them once (the leak and address sanitizers check both).
TEST(SocketRecords, ContextEndingDuringTheGracePeriodFreesTheRecordsOnce) {
  std::optional<asio::io_context> context(std::in_place, 1);
  open_and_close(*context, 50);
  release_socket_records(context->get_executor());
  context->poll();
  EXPECT_EQ(kept_socket_records(*context), 0u);
  context.reset();
}

}  // namespace
}  // namespace morvane::platform
