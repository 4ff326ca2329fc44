#include "http/body.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "support/shared_pieces.hpp"

namespace morvane::http {
namespace {

using test::shared_body;

/// What a writer that copies `step` bytes at a time sends.
std::string read_in_steps(Body body, std::size_t step) {
  OutgoingBody outgoing(std::move(body));
  std::string sent;
  std::vector<char> buffer(step);
  while (!outgoing.done()) {
    const std::size_t size = outgoing.read(buffer.data(), buffer.size());
    EXPECT_GT(size, 0u);
    sent.append(buffer.data(), size);
  }
  return sent;
}

/// What a writer that gathers at most `views` pieces and sends `step` bytes of them at a time sends.
std::string gather_in_steps(Body body, std::size_t views, std::size_t step) {
  OutgoingBody outgoing(std::move(body));
  std::string sent;
  std::vector<std::string_view> gathered(views);
  while (!outgoing.done()) {
    const std::size_t count = outgoing.peek(gathered);
    EXPECT_GT(count, 0u);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count && taken < step; ++i) {
      EXPECT_FALSE(gathered[i].empty());
      const std::string_view part = gathered[i].substr(0, step - taken);
      sent += part;
      taken += part.size();
    }
    outgoing.advance(taken);
  }
  return sent;
}

TEST(Body, SharedTextIsSentWholeAndInOrderWhateverTheWritersSteps) {
  const std::vector<std::string> pieces{"", "ab", "", "", "c", std::string(70000, 'd'), "\n", "", "e"};
  const std::string joined = "abc" + std::string(70000, 'd') + "\ne";
  const Body body = shared_body(pieces);
  EXPECT_EQ(body.size(), joined.size());
  EXPECT_EQ(body.text(), joined);
  for (const std::size_t step : {1u, 2u, 3u, 16384u, 100000u}) {
    EXPECT_EQ(read_in_steps(body, step), joined) << "read step " << step;
    for (const std::size_t views : {1u, 2u, 64u}) {
      EXPECT_EQ(gather_in_steps(body, views, step), joined) << "gather step " << step << " views " << views;
    }
  }
}

TEST(Body, EmptyBodiesAreDoneAtOnce) {
  for (const Body& body : {Body(), Body(std::string()), shared_body({}), shared_body({"", ""})}) {
    EXPECT_EQ(body.size(), 0u);
    EXPECT_TRUE(OutgoingBody(body).done());
    std::array<std::string_view, 4> views;
    EXPECT_EQ(OutgoingBody(body).peek(views), 0u);
  }
  EXPECT_TRUE(OutgoingBody().done());
}

TEST(Body, OwnedTextIsOnePiece) {
  const Body body(std::string("hello"));
  EXPECT_FALSE(body.is_shared());
  EXPECT_EQ(read_in_steps(body, 2), "hello");
  EXPECT_EQ(gather_in_steps(body, 1, 4), "hello");
}

}  // namespace
}  // namespace morvane::http
