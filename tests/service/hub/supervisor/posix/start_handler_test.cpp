#include "service/hub/supervisor/start_handler.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/hub/expected_core_digest.hpp"
#include "service/hub/supervisor/core_slot.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "support/posix/reaped.hpp"
#include "support/posix/scratch_dir.hpp"

namespace morvane::hub {
namespace {

constexpr const char* TEST_CORE = MORVANE_TEST_CORE_PATH;

using test::is_reaped;

/// A fresh directory and a fresh core slot per test; a core left in the slot is stopped.
class StartHandlerTest : public testing::Test {
 protected:
  void TearDown() override { stop_core(slot_); }

  std::string write_file(const std::string& name, const std::string& content) {
    return scratch_.write_file(name, content);
  }

  /// A copy of the test core: the file whose digest the build expects.
  std::string copy_core(const std::string& name,
                        std::filesystem::perms perms = std::filesystem::perms::owner_all) {
    const std::filesystem::path path = dir_ / name;
    std::filesystem::copy_file(TEST_CORE, path);
    std::filesystem::permissions(path, perms);
    return path.string();
  }

  std::optional<long> running() { return slot_.process_id(slot_.lock()); }

  test::ScratchDir scratch_{"morvane-start"};
  const std::filesystem::path& dir_ = scratch_.path();
  CoreSlot slot_;
};

struct DigestCase {
  const char* name;
  std::string content;
  const char* digest;
};

class ComputeFileDigestTest : public StartHandlerTest, public testing::WithParamInterface<DigestCase> {};

TEST_P(ComputeFileDigestTest, HashesTheWholeFile) {
  auto file = platform::VerifiedFile::open(write_file("data", GetParam().content));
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

TEST(MismatchMessageTest, QuotesBothDigests) {
  EXPECT_EQ(mismatch_message("0123"),
            "The SHA256 hash of the program requesting execution is: 0123. The helper program only allows "
            "execution of applications with the SHA256 hash: " +
                std::string(EXPECTED_CORE_DIGEST) + ".");
}

TEST_F(StartHandlerTest, MismatchChangesNothing) {
  ASSERT_EQ(handle_start(copy_core("core"), "acc!wait", slot_), "");
  const std::optional<long> before = running();
  ASSERT_TRUE(before.has_value());
  const std::string ring_before = log_ring().snapshot_text();

  const std::string other = write_file("other", "abc");
  const struct {
    std::string path;
    std::string computed;
  } cases[] = {
      {(dir_ / "missing").string(), ""},
      {dir_.string(), ""},
      {other, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Cut at the NUL, the path would name the expected core.
      {(dir_ / "core").string() + std::string("\0tail", 5), ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.path);
    EXPECT_EQ(handle_start(test.path, "", slot_), mismatch_message(test.computed));
    EXPECT_EQ(running(), before);
  }
  EXPECT_EQ(log_ring().snapshot_text(), ring_before);
}

TEST_F(StartHandlerTest, MatchReplacesTheRunningCore) {
  const std::string core = copy_core("core with space");
  ASSERT_EQ(handle_start(core, "acc!wait", slot_), "");
  const std::optional<long> first = running();
  ASSERT_TRUE(first.has_value());

  ASSERT_EQ(handle_start(core, "acc!wait", slot_), "");
  const std::optional<long> second = running();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(is_reaped(*first)) << "the previous core was terminated and waited for";

  EXPECT_EQ(stop_core(slot_), "");
  EXPECT_EQ(running(), std::nullopt);
  EXPECT_TRUE(is_reaped(*second));
  EXPECT_EQ(stop_core(slot_), "") << "stopping an empty slot";
}

TEST_F(StartHandlerTest, LaunchFailureIsLoggedAndLeavesTheSlotEmpty) {
  const std::string executable = copy_core("core");
  const std::string not_executable =
      copy_core("core-without-x", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const struct {
    std::string path;
    std::string arg;
    const char* error;
  } cases[] = {
      {not_executable, "", "Permission denied (os error 13)"},
      {executable, std::string("a\0b", 3), "nul byte found in provided data"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.error);
    ASSERT_EQ(handle_start(executable, "acc!wait", slot_), "");
    const long previous = *running();
    EXPECT_EQ(handle_start(test.path, test.arg, slot_), test.error);
    EXPECT_EQ(running(), std::nullopt);
    EXPECT_TRUE(is_reaped(previous)) << "the previous core was stopped before the launch";
    EXPECT_TRUE(log_ring().snapshot_text().ends_with(std::string(test.error) + "\n"));
  }
}

}  // namespace
}  // namespace morvane::hub
