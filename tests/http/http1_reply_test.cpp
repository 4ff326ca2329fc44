/*
 * Checks that Http1Reply hands out its head and then the body's shared pieces in order, however
 * few buffers and bytes each write takes. The written() helper plays a socket: it asks the reply
 * for up to `batch` buffers, copies at most `step` bytes from them, and advances the reply by
 * exactly what it copied, until done() holds.
 */
#include "http/http1_reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/shared_pieces.hpp"

namespace morvane::http {
namespace {

using test::shared_body;

/// What a socket that takes at most `step` bytes of at most `batch` buffers per write receives.
std::string written(Http1Reply reply, std::size_t batch, std::size_t step) {
  std::string received;
  std::vector<asio::const_buffer> buffers(batch);
  while (!reply.done()) {
    const std::size_t count = reply.buffers(buffers);
    EXPECT_GT(count, 0u);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count && taken < step; ++i) {
      const std::size_t size = std::min(buffers[i].size(), step - taken);
      EXPECT_GT(buffers[i].size(), 0u);
      received.append(static_cast<const char*>(buffers[i].data()), size);
      taken += size;
    }
    reply.advance(taken);
  }
  return received;
}

TEST(Http1Reply, HeadThenSharedPiecesInOrderWhateverTheSocketTakes) {
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 70004\r\n\r\n";
  const std::vector<std::string> pieces{"\n", "\n", "x\n", "\n", std::string(70000, 'a') + "\n"};
  const std::string expected = head + "\n\nx\n\n" + std::string(70000, 'a') + "\n";
  for (const std::size_t batch : {1u, 2u, 16u, 64u}) {
    // Steps of the head's size and one byte more make a write end exactly at the head's end or one
    // byte into the body; 65536 is less than the last piece of 70,001 bytes, so that piece is
    // taken over two writes.
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{5}, head.size(), head.size() + 1, std::size_t{65536}}) {
      EXPECT_EQ(written(Http1Reply(head, OutgoingBody(shared_body(pieces))), batch, step), expected)
          << "batch " << batch << " step " << step;
    }
  }
}

TEST(Http1Reply, EncodedBytesAloneAndNothingAtAll) {
  EXPECT_TRUE(Http1Reply().done());
  EXPECT_TRUE(Http1Reply("", OutgoingBody()).done());
  EXPECT_EQ(written(Http1Reply("HTTP/1.1 200 OK\r\n\r\nok"), 4, 3), "HTTP/1.1 200 OK\r\n\r\nok");
  // A shared body of nothing but empty pieces adds nothing.
  EXPECT_EQ(written(Http1Reply("head", OutgoingBody(shared_body({"", ""}))), 4, 3), "head");
}

}  // namespace
}  // namespace morvane::http
