#include "service/hub/control/control_api.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "support/run_awaitable.hpp"

namespace morvane::hub {
namespace {

/// A body that fails the test if anyone reads it.
class UntouchedBody final : public http::BodyReader {
 public:
  asio::awaitable<http::BodyResult> read_all(std::size_t) override {
    ADD_FAILURE() << "the body of a refused request was read";
    co_return http::BodyResult{http::BodyResult::Status::failed, {}};
  }
};

/// The response a client gets from `handler`: decided at once, or by the deferred handler.
http::Response answer(const http::RequestHandler& handler, const http::Request& request,
                      http::BodyReader& body) {
  http::Decision decision = handler.decide(request);
  if (auto* now = std::get_if<http::Response>(&decision)) return std::move(*now);
  return test::run_awaitable(std::get<http::Deferred>(decision).serve(request, body));
}

TEST(ControlApiHandler, RefusesBeforeAnyRouteOrBody) {
  LogRing ring;
  const auto handler = make_control_api_handler(std::make_shared<http::MemoryBudget>(), ring);
  UntouchedBody body;
  const http::Request misdirected{
      "POST", "/start", {{"Host", "attacker.example"}, {"Content-Type", "application/json"}}, ""};
  EXPECT_EQ(answer(handler, misdirected, body).status, 421u);
  const http::Request from_page{"POST", "/stop", {{"Host", "127.0.0.1:47890"}, {"Origin", "null"}}, ""};
  EXPECT_EQ(answer(handler, from_page, body).status, 403u);
}

TEST(ControlApiHandler, CountsDroppedLogEntriesThatRepliesHoldAgainstItsBudget) {
  LogRing ring;
  const auto budget = std::make_shared<http::MemoryBudget>();
  const auto handler = make_control_api_handler(budget, ring);
  for (std::size_t i = 0; i < LOG_RING_CAPACITY; ++i) ring.append("entry");
  auto held = ring.snapshot();
  ring.append("newest");  // drops the oldest, which the snapshot holds
  EXPECT_EQ(budget->used(), std::string_view("entry\n").size());
  held.reset();
  EXPECT_EQ(budget->used(), 0u);
}

TEST(LogsReply, WaitsWhileTheCountIsPastTheCeilingThenTakesTheSnapshot) {
  constexpr std::size_t KIB = 1024;
  http::MemoryBudget budget(100 * KIB, http::MemoryBudget::Clock::now, [](std::string_view) {});
  LogRing ring;
  ring.append("a");
  budget.add_dropped_text(100 * KIB);  // dropped entries that other replies hold, up to the ceiling

  asio::io_context context;
  std::optional<Reply> reply;
  asio::co_spawn(context, logs_reply(budget, ring),
                 [&](std::exception_ptr, Reply value) { reply = std::move(value); });
  context.poll();
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(budget.waiting(), 1u);

  ring.append("b");  // the snapshot is taken once there is room, not before
  budget.remove_dropped_text(http::GUARANTEED_SHARE_BYTES);  // a byte short still
  context.restart();
  context.poll();
  EXPECT_FALSE(reply.has_value());
  budget.remove_dropped_text(1);
  context.restart();
  context.run();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body.text(), "a\n\nb\n");
  EXPECT_EQ(budget.used(), 100 * KIB - http::GUARANTEED_SHARE_BYTES - 1);  // its own claim was given back

  reply.reset();  // within the ceiling it does not wait
  asio::co_spawn(context, logs_reply(budget, ring),
                 [&](std::exception_ptr, Reply value) { reply = std::move(value); });
  context.restart();
  context.poll();
  EXPECT_TRUE(reply.has_value());
}

}  // namespace
}  // namespace morvane::hub
