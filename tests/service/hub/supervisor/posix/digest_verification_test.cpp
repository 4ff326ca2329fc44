#include "service/hub/supervisor/digest_verification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "service/hub/expected_core_digest.hpp"
#include "support/posix/scratch_dir.hpp"

namespace morvane::hub {
namespace {

struct DigestCase {
  const char* name;
  std::string content;
  const char* digest;
};

class ComputeFileDigestTest : public testing::TestWithParam<DigestCase> {
 protected:
  test::ScratchDir scratch_{"morvane-digest"};
};

TEST_P(ComputeFileDigestTest, HashesTheWholeFile) {
  auto file = platform::VerifiedFile::open(scratch_.write_file("data", GetParam().content));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(compute_file_digest(*file), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ComputeFileDigestTest,
    testing::Values(
        DigestCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 244 full buffers and a partial one.
        DigestCase{"million_a", std::string(1'000'000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

TEST_F(ComputeFileDigestTest, StopsBetweenReadsWhenAsked) {
  auto file = platform::VerifiedFile::open(scratch_.write_file("data", std::string(1'000'000, 'a')));
  ASSERT_TRUE(file.has_value());
  int reads = 0;
  const auto digest = compute_file_digest(*file, [&reads] { return ++reads > 3; });
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().kind, DigestFailure::Kind::stopped);
  EXPECT_EQ(reads, 4);
}

TEST(MismatchMessageTest, QuotesBothDigests) {
  EXPECT_EQ(mismatch_message("0123"),
            "The SHA256 hash of the program requesting execution is: 0123. The helper program only allows "
            "execution of applications with the SHA256 hash: " +
                std::string(EXPECTED_CORE_DIGEST) + ".");
}

}  // namespace
}  // namespace morvane::hub
