#include "service/hub/control/request_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/response_fields.hpp"

namespace morvane::hub {
namespace {

struct GuardCase {
  const char* name;
  http::Headers headers;
  /// HTTP/2 :authority or the authority of an absolute-form target; empty for none.
  std::string authority;
  /// 0 when the request goes on to the routes.
  unsigned status;
};

class RequestGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(RequestGuardTest, HostAndWebPageHeadersDecide) {
  const auto& c = GetParam();
  http::Request request{"POST", "/start", c.headers, c.authority};
  const auto refusal = guard_request(request);
  if (c.status == 0) {
    EXPECT_FALSE(refusal.has_value()) << refusal->body.text();
    return;
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, c.status);
  EXPECT_EQ(refusal->body.text(), c.status == 421 ? MISDIRECTED_TEXT : WEB_PAGE_TEXT);
  // The form of every reply, and nothing that would end the connection.
  const http::Headers fields = test::response_fields(*refusal);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "content-type");
  EXPECT_EQ(fields[0].value, "text/plain; charset=utf-8");
}

http::Headers host(const char* value) { return {{"Host", value}}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestGuardTest,
    ::testing::Values(
        GuardCase{"no_host_at_all", {}, "", 0}, GuardCase{"loopback", host("127.0.0.1"), "", 0},
        GuardCase{"loopback_with_port", host("127.0.0.1:47890"), "", 0},
        GuardCase{"localhost", host("localhost"), "", 0},
        GuardCase{"localhost_any_case_with_port", host("LocalHost:47890"), "", 0},
        GuardCase{"surrounding_whitespace", host(" localhost:47890\t"), "", 0},
        GuardCase{"lower_case_field_name", {{"host", "127.0.0.1"}}, "", 0},
        GuardCase{"authority_alone", {}, "localhost:47890", 0},
        GuardCase{"authority_and_host", host("127.0.0.1"), "127.0.0.1:47890", 0},
        GuardCase{"address_bar_fetch", {{"Host", "127.0.0.1:47890"}, {"Sec-Fetch-Site", "none"}}, "", 0},
        GuardCase{"rebound_name", host("attacker.example"), "", 421},
        GuardCase{"rebound_name_on_our_port", host("attacker.example:47890"), "", 421},
        GuardCase{"other_port", host("127.0.0.1:8080"), "", 421},
        GuardCase{"default_port_named", host("localhost:80"), "", 421},
        GuardCase{"empty_port", host("localhost:"), "", 421},
        GuardCase{"port_twice", host("localhost:47890:47890"), "", 421},
        GuardCase{"empty_host", host(""), "", 421},
        GuardCase{"other_loopback_address", host("127.0.0.2"), "", 421},
        GuardCase{"short_loopback_form", host("127.1"), "", 421},
        GuardCase{"ipv6_loopback", host("[::1]:47890"), "", 421},
        GuardCase{"trailing_dot", host("localhost."), "", 421},
        GuardCase{"subdomain_of_localhost", host("a.localhost"), "", 421},
        GuardCase{"second_host_field", {{"Host", "127.0.0.1"}, {"Host", "attacker.example"}}, "", 421},
        GuardCase{"authority_other", host("127.0.0.1"), "attacker.example", 421},
        GuardCase{"host_other_beside_authority", host("attacker.example"), "localhost", 421},
        GuardCase{"origin_null", {{"Origin", "null"}}, "", 403},
        GuardCase{"origin_same_service",
                  {{"Host", "127.0.0.1:47890"}, {"Origin", "http://127.0.0.1:47890"}},
                  "",
                  403},
        GuardCase{"origin_empty", {{"ORIGIN", ""}}, "", 403},
        GuardCase{"fetch_cross_site", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
        GuardCase{"fetch_same_site", {{"Sec-Fetch-Site", "same-site"}}, "", 403},
        GuardCase{"fetch_same_origin", {{"sec-fetch-site", "same-origin"}}, "", 403},
        GuardCase{
            "fetch_none_then_other", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, "", 403},
        GuardCase{"other_host_and_origin",
                  {{"Host", "attacker.example"}, {"Origin", "http://attacker.example"}},
                  "",
                  421}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::hub
