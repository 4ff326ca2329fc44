#include "service/hub/control/control_api.hpp"

#include <gtest/gtest.h>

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
http::Response answer(const http::RequestHandler& handler, const http::Request& request, http::BodyReader& body) {
  http::Decision decision = handler.decide(request);
  if (auto* now = std::get_if<http::Response>(&decision)) return std::move(*now);
  return test::run_awaitable(std::get<http::Deferred>(decision).serve(request, body));
}

TEST(ControlApiHandler, RefusesBeforeAnyRouteOrBody) {
  const auto handler = make_control_api_handler();
  UntouchedBody body;
  const http::Request misdirected{
      "POST", "/start", {{"Host", "attacker.example"}, {"Content-Type", "application/json"}}, ""};
  EXPECT_EQ(answer(handler, misdirected, body).status, 421u);
  const http::Request from_page{"POST", "/stop", {{"Host", "127.0.0.1:47890"}, {"Origin", "null"}}, ""};
  EXPECT_EQ(answer(handler, from_page, body).status, 403u);
}

}  // namespace
}  // namespace morvane::hub
