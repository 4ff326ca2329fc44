#include "service/hub/supervisor/core_launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/posix/file_impl.hpp"
#include "service/hub/supervisor/core_slot.hpp"
#include "service/hub/supervisor/digest_verification.hpp"
#include "support/posix/core_copy.hpp"
#include "support/posix/reaped.hpp"
#include "support/posix/scratch_dir.hpp"

namespace morvane::hub {
namespace {

using test::is_reaped;

/// Pids of the processes whose parent is this test process.
std::set<long> children() {
  std::set<long> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(entry.path() / "children");
    for (long pid; list >> pid;) {
      found.insert(pid);
    }
  }
  return found;
}

/// Skips the test where the system grants no read lease.
bool leases_granted(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool granted = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  ::close(fd);
  return granted;
}

/// Writes `bytes` at offset 0 of `path` through a descriptor of its own.
void overwrite(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << errno;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

/// Gives up the read lease, as where the file system grants none; the file is then only watched.
void drop_lease(platform::VerifiedFile& file) {
  ASSERT_EQ(::fcntl(file.impl().fd.get(), F_SETLEASE, F_UNLCK), 0) << errno;
  file.impl().leased = false;
}

struct ChangeCase {
  const char* name;
  bool needs_lease;
  /// Changes the file at `path` after it was opened as `file` and hashed.
  std::function<void(const std::string& path, platform::VerifiedFile& file)> change;
};

class LaunchCoreChangedFileTest : public testing::TestWithParam<ChangeCase> {
 protected:
  void TearDown() override { stop_core(slot_); }

  test::ScratchDir scratch_{"morvane-slot"};
  CoreSlot slot_;
};

TEST_P(LaunchCoreChangedFileTest, RefusesTheLaunchAndLeavesTheRunningCore) {
  // Two copies: a file that runs cannot be opened for writing at all.
  const std::string running_core = test::copy_core(scratch_, "running-core");
  const std::string core = test::copy_core(scratch_, "core");
  if (GetParam().needs_lease && !leases_granted(core)) {
    GTEST_SKIP() << "read leases refused here";
  }
  const CoreSlot::Lock held = slot_.lock();
  {
    auto running = platform::VerifiedFile::open(running_core);
    ASSERT_TRUE(running.has_value());
    ASSERT_TRUE(launch_core(slot_, held, *running, running_core, "acc!wait").has_value());
  }
  const std::optional<long> before = slot_.process_id(held);
  ASSERT_TRUE(before.has_value());
  const std::set<long> children_before = children();

  auto file = platform::VerifiedFile::open(core);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(compute_file_digest(*file).has_value());
  ASSERT_TRUE(file->unchanged());
  GetParam().change(core, *file);
  ASSERT_FALSE(HasFatalFailure());

  const auto launched = launch_core(slot_, held, *file, core, "acc!say=changed;wait");
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "The file changed while it was being verified");
  EXPECT_EQ(slot_.process_id(held), before);
  EXPECT_FALSE(is_reaped(*before)) << "the running core was not stopped";
  EXPECT_EQ(children(), children_before) << "no process was created";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LaunchCoreChangedFileTest,
    testing::Values(
        // The open breaks the lease: a writer waits, and would get in once the break times out.
        ChangeCase{"WriterWaiting", true,
                   [](const std::string& path, platform::VerifiedFile&) {
                     EXPECT_LT(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
                     EXPECT_EQ(errno, EWOULDBLOCK);
                   }},
        // Same size, bytes already hashed: only the change time tells.
        ChangeCase{"RewrittenWithoutLease", false,
                   [](const std::string& path, platform::VerifiedFile& file) {
                     drop_lease(file);
                     overwrite(path, "#!");
                   }},
        ChangeCase{"TruncatedWithoutLease", false,
                   [](const std::string& path, platform::VerifiedFile& file) {
                     drop_lease(file);
                     ASSERT_EQ(::truncate(path.c_str(), 64), 0) << errno;
                   }},
        ChangeCase{"ModeChanged", false,
                   [](const std::string& path, platform::VerifiedFile&) {
                     ASSERT_EQ(::chmod(path.c_str(), 0777), 0) << errno;
                   }}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::hub
