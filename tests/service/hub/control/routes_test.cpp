#include "service/hub/control/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support/case_name.hpp"
#include "support/response_fields.hpp"
#include "support/run_awaitable.hpp"

namespace morvane::hub {
namespace {

/// A body that is handed out as given, and remembers whether anyone asked for it.
class FakeBody final : public http::BodyReader {
 public:
  explicit FakeBody(std::string text) : text_(std::move(text)) {}
  asio::awaitable<http::BodyResult> read_all(std::size_t limit) override {
    read = true;
    if (text_.size() > limit) co_return http::BodyResult{http::BodyResult::Status::too_large, {}};
    co_return http::BodyResult{http::BodyResult::Status::ok, text_};
  }
  bool read = false;

 private:
  std::string text_;
};

/// Handlers that name themselves in their reply, so a test sees which route took the request.
RouteTable naming_table() {
  auto instant = [](const char* name) -> InstantHandler {
    return [name] { return Reply{name, std::nullopt}; };
  };
  return make_route_table(RouteHandlers{
      .ping = instant("ping"),
      .start = [](StartParams params, const http::BodyReader&) -> asio::awaitable<Reply> {
        co_return Reply{"start:" + params.path + "|" + params.arg, std::nullopt};
      },
      .stop = []() -> asio::awaitable<Reply> {
        co_return Reply{"stop", std::nullopt};
      },
      .logs = []() -> asio::awaitable<Reply> {
        co_return Reply{"logs", std::nullopt};
      },
  });
}

struct Routed {
  http::Response response;
  bool body_read;
};

const RouteTable& table() {
  static const RouteTable table = naming_table();
  return table;
}

http::Request make_request(const std::string& method, const std::string& target, const char* content_type) {
  http::Request request{method, target, {}};
  if (content_type != nullptr) request.headers.push_back({"Content-Type", content_type});
  return request;
}

/// The response a client gets: the one decided at once, or the deferred handler's.
Routed route(const std::string& method, const std::string& target, std::string body = {},
             const char* content_type = nullptr) {
  const http::Request request = make_request(method, target, content_type);
  FakeBody reader(std::move(body));
  http::Decision decision = decide(table(), request);
  if (auto* now = std::get_if<http::Response>(&decision)) return {std::move(*now), reader.read};
  auto response = test::run_awaitable(std::get<http::Deferred>(decision).serve(request, reader));
  return {std::move(response), reader.read};
}

/// When the answer is known.
enum class Answered {
  at_once,     ///< from the head, on the I/O thread
  later,       ///< by the route's handler, which ignores the body
  after_body,  ///< by the route's handler, which reads the body
};

struct RouteCase {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;
  Answered answered = Answered::at_once;
};

class RouteTableTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTableTest, MethodAndFirstSegmentPickTheRoute) {
  const auto& c = GetParam();
  const auto routed = route(c.method, c.target, R"({"path":"p","arg":"a"})");
  EXPECT_EQ(routed.response.status, c.status);
  EXPECT_EQ(routed.response.body.text(), c.body);
}

TEST_P(RouteTableTest, AnswersKnownFromTheHeadAloneAreGivenAtOnce) {
  const auto& c = GetParam();
  const http::Decision decision = decide(table(), make_request(c.method, c.target, nullptr));
  const auto* now = std::get_if<http::Response>(&decision);
  ASSERT_EQ(now != nullptr, c.answered == Answered::at_once) << c.method << ' ' << c.target;
  if (now) {
    EXPECT_EQ(now->status, c.status);
    EXPECT_EQ(now->body.text(), c.body);
  } else {
    EXPECT_EQ(std::get<http::Deferred>(decision).reads_body, c.answered == Answered::after_body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTableTest,
    ::testing::Values(RouteCase{"GET", "/ping", 200, "ping"}, RouteCase{"GET", "/ping/", 200, "ping"},
                      RouteCase{"GET", "/ping/x?y=z", 200, "ping"},
                      RouteCase{"GET", "/ping?x=1", 200, "ping"},
                      RouteCase{"GET", "ping", 200, "ping"},  // no leading slash: the cursor starts at 0
                      RouteCase{"GET", "/logs", 200, "logs", Answered::later},
                      RouteCase{"POST", "/stop", 200, "stop", Answered::later},
                      RouteCase{"POST", "/stop/extra", 200, "stop", Answered::later},
                      RouteCase{"POST", "/start", 200, "start:p|a", Answered::after_body},
                      RouteCase{"GET", "/pingx", 405, "HTTP method not allowed"},
                      RouteCase{"GET", "/PING", 405, "HTTP method not allowed"},
                      RouteCase{"GET", "//ping", 405, "HTTP method not allowed"},
                      RouteCase{"GET", "/%70ing", 405, "HTTP method not allowed"},
                      RouteCase{"HEAD", "/ping", 405, "HTTP method not allowed"},
                      RouteCase{"POST", "/ping", 405, "HTTP method not allowed"},
                      RouteCase{"PUT", "/logs", 405, "HTTP method not allowed"},
                      RouteCase{"DELETE", "/ping", 405, "HTTP method not allowed"},
                      RouteCase{"OPTIONS", "/", 405, "HTTP method not allowed"},
                      RouteCase{"GET", "/", 405, "HTTP method not allowed"},
                      RouteCase{"GET", "/start", 405, "HTTP method not allowed"},
                      RouteCase{"GET", "/stop", 405, "HTTP method not allowed"},
                      RouteCase{"GET", "/nothing", 405, "HTTP method not allowed"},
                      RouteCase{"POST", "/nothing", 405, "HTTP method not allowed"}),
    // Targets that differ only in punctuation would share a name without the index.
    [](const auto& info) {
      return std::to_string(info.index) + "_" +
             test::case_name(std::string(info.param.method) + " " + info.param.target);
    });

TEST(RouteRequest, StartRejectionsWinOverTheOtherRoutesMethodRejections) {
  const auto unsupported = route("POST", "/start", R"({"path":"p","arg":"a"})", "text/plain");
  EXPECT_EQ(unsupported.response.status, 415u);
  EXPECT_EQ(unsupported.response.body.text(), "The request's content-type is not supported");
  EXPECT_FALSE(unsupported.body_read);

  const auto empty = route("POST", "/start", "");
  EXPECT_EQ(empty.response.status, 400u);
  EXPECT_EQ(empty.response.body.text(),
            "Request body deserialize error: EOF while parsing a value at line 1 column 0");

  const auto json_with_charset = route("POST", "/start", R"(["p","a"])", "Application/JSON; charset=utf-8");
  EXPECT_EQ(json_with_charset.response.status, 200u);
  EXPECT_EQ(json_with_charset.response.body.text(), "start:p|a");

  const auto too_large = route("POST", "/start", std::string(START_BODY_LIMIT + 1, ' '));
  EXPECT_EQ(too_large.response.status, 413u);
}

TEST(Decide, StartWithAContentTypeThatIsNotJsonIsRejectedAtOnce) {
  const http::Decision refused = decide(table(), make_request("POST", "/start", "text/plain"));
  ASSERT_TRUE(std::holds_alternative<http::Response>(refused));
  EXPECT_EQ(std::get<http::Response>(refused).status, 415u);
  const http::Decision json = decide(table(), make_request("POST", "/start", "application/json"));
  EXPECT_FALSE(std::holds_alternative<http::Response>(json));
}

TEST(RouteRequest, RoutesWithoutABodyNeverReadIt) {
  EXPECT_FALSE(route("POST", "/stop", "ignored").body_read);
  EXPECT_FALSE(route("GET", "/ping", "ignored").body_read);
}

TEST(RouteRequest, RepliesCarryTheTextContentTypeUnlessReplaced) {
  const auto routed = route("GET", "/ping");
  const http::Headers fields = test::response_fields(routed.response);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "content-type");
  EXPECT_EQ(fields[0].value, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace morvane::hub
