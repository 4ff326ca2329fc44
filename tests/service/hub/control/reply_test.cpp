#include "service/hub/control/reply.hpp"

#include <gtest/gtest.h>

#include "service/hub/expected_core_digest.hpp"
#include "support/response_fields.hpp"

namespace morvane::hub {
namespace {

Rejection reason(RejectionKind kind) { return Rejection::reason(kind, "detail"); }

struct CombineCase {
  const char* name;
  RejectionKind newer;
  RejectionKind older;
  unsigned status;
};

class CombineRejectionsTest : public ::testing::TestWithParam<CombineCase> {};

TEST_P(CombineRejectionsTest, DecidingReasonFollowsThePriorityRule) {
  const auto& c = GetParam();
  const auto reply = rejection_reply(combine_rejections(reason(c.newer), reason(c.older)));
  EXPECT_EQ(reply.status, c.status);
}

using enum RejectionKind;
INSTANTIATE_TEST_SUITE_P(
    Pairs, CombineRejectionsTest,
    ::testing::Values(CombineCase{"405_after_405", method_not_allowed, method_not_allowed, 405},
                      CombineCase{"405_after_400", method_not_allowed, body_deserialize_error, 400},
                      CombineCase{"400_after_405", body_deserialize_error, method_not_allowed, 400},
                      CombineCase{"read_error_after_415", body_read_error, unsupported_media_type, 415},
                      CombineCase{"415_after_read_error", unsupported_media_type, body_read_error, 415},
                      CombineCase{"405_after_415", method_not_allowed, unsupported_media_type, 415}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CombineRejections, NotFoundIsNeutralAndEqualStatusesFavourTheNewer) {
  EXPECT_TRUE(combine_rejections(Rejection::not_found(), Rejection::not_found()).is_not_found());
  EXPECT_EQ(combine_rejections(Rejection::not_found(), reason(method_not_allowed)).deciding_reason().kind,
            method_not_allowed);
  EXPECT_EQ(combine_rejections(reason(unsupported_media_type), Rejection::not_found()).deciding_reason().kind,
            unsupported_media_type);

  const auto tie = combine_rejections(reason(body_read_error), reason(body_deserialize_error));
  EXPECT_EQ(tie.deciding_reason().kind, body_read_error);

  // The route table's own shape: ping 405, start 415, stop not_found, logs 405.
  Rejection carried = Rejection::not_found();
  carried = combine_rejections(reason(method_not_allowed), std::move(carried));
  carried = combine_rejections(reason(unsupported_media_type), std::move(carried));
  carried = combine_rejections(Rejection::not_found(), std::move(carried));
  carried = combine_rejections(reason(method_not_allowed), std::move(carried));
  EXPECT_EQ(rejection_reply(carried).status, 415u);
}

TEST(RejectionReply, FormsOfTheReply) {
  const auto not_found = rejection_reply(Rejection::not_found());
  EXPECT_EQ(not_found.status, 404u);
  EXPECT_TRUE(test::response_fields(not_found).empty());
  EXPECT_TRUE(not_found.body.empty());

  const auto method = rejection_reply(Rejection::reason(method_not_allowed));
  EXPECT_EQ(method.body.text(), "HTTP method not allowed");
  const http::Headers method_fields = test::response_fields(method);
  ASSERT_EQ(method_fields.size(), 1u);
  EXPECT_EQ(method_fields[0].name, "content-type");
  EXPECT_EQ(method_fields[0].value, "text/plain; charset=utf-8");

  EXPECT_EQ(rejection_reply(Rejection::reason(body_read_error, "x")).body.text(),
            "Request body read error: x");
  EXPECT_EQ(rejection_reply(Rejection::reason(body_deserialize_error, "y")).body.text(),
            "Request body deserialize error: y");
}

TEST(ReplyResponse, ExtraHeaderReplacesTheDefaultContentType) {
  const auto logs = reply_response(Reply{"a\n", http::Header{"Content-Type", "text/plain"}});
  const http::Headers logs_fields = test::response_fields(logs);
  ASSERT_EQ(logs_fields.size(), 1u);
  EXPECT_EQ(logs_fields[0].value, "text/plain");
  EXPECT_EQ(logs.body.text(), "a\n");

  const auto ping = reply_response(ping_handler());
  EXPECT_EQ(ping.status, 200u);
  EXPECT_EQ(ping.body.text(), EXPECTED_CORE_DIGEST);
  EXPECT_EQ(ping.body.size(), 64u);
}

}  // namespace
}  // namespace morvane::hub
