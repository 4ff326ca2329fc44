#include "platform/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/posix/scratch_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace morvane::platform {
namespace {

/// A fresh directory per test, removed afterwards.
class VerifiedFileTest : public testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& content) {
    return scratch_.write_file(name, content);
  }

  test::ScratchDir scratch_{"morvane-file"};
  const std::filesystem::path& dir_ = scratch_.path();
};

std::string read_all(VerifiedFile& file) {
  std::string content;
  std::byte buffer[3];  // smaller than the file, so several reads are needed
  for (;;) {
    const auto count = file.read(buffer);
    EXPECT_TRUE(count.has_value());
    if (!count || *count == 0) {
      return content;
    }
    content.append(reinterpret_cast<const char*>(buffer), *count);
  }
}

TEST_F(VerifiedFileTest, ReadsTheWholeFileThenReportsTheEnd) {
  auto file = VerifiedFile::open(write_file("core", "hello, core"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(read_all(*file), "hello, core");
}

TEST_F(VerifiedFileTest, RefusesWhatIsNotAnOpenableRegularFile) {
  write_file("x", "prefix file");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {(dir_ / "missing").string(), ENOENT},
      {dir_.string(), EISDIR},
      // The NUL ends the path for the system; the prefix "x" must not be opened instead.
      {(dir_ / "x").string() + std::string("\0y", 2), ENOENT},
      {(dir_ / "x").string() + std::string(1, '\0'), ENOENT},
      // Opening a FIFO must not wait for a writer.
      {(dir_ / "fifo").string(), EACCES},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.path);
    const auto file = VerifiedFile::open(test.path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), test.error);
  }
}

/// Skips the test where the system grants no read lease for other reasons than a writer.
void require_leases(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool granted = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  const int error = errno;
  ::close(fd);
  if (!granted) {
    GTEST_SKIP() << "read leases refused here: " << error;
  }
}

TEST_F(VerifiedFileTest, FileOpenForWritingIsRefusedWithEagain) {
  const std::string path = write_file("core", "content");
  require_leases(path);
  if (IsSkipped()) {
    return;
  }
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const auto file = VerifiedFile::open(path);
  ::close(writer);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), EAGAIN);
  EXPECT_TRUE(VerifiedFile::open(path).has_value()) << "the writer is gone";
}

TEST_F(VerifiedFileTest, WritersAreHeldOffUntilTheFileIsClosed) {
  const std::string path = write_file("core", "content");
  require_leases(path);
  if (IsSkipped()) {
    return;
  }
  {
    auto file = VerifiedFile::open(path);
    ASSERT_TRUE(file.has_value());
    // The attempt breaks the lease, which signals SIGIO to this process: it must survive that.
    errno = 0;
    EXPECT_LT(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(writer, 0);
  ::close(writer);
}

}  // namespace
}  // namespace morvane::platform
