/*
 * Runs the test core binary as a child process and checks exactly what it writes to standard error
 * and standard output and its exit status. CoreRun spawns it with both streams on pipes.
 * read_until then polls and drains the two pipes into strings until a condition holds, both pipes
 * end, or CORE_DEADLINE passes, and finish reads to the end and reaps the child. Table-driven
 * cases cover the argument report, acc! scripts and rejected commands, while separate tests cover
 * long repeated output, pid and lock reports, and ticking until killed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Passed to posix_spawn so the core inherits this test's environment; the unset-variable case
// depends on that.
extern char** environ;

namespace {

/// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to the moved-from Fd, which closes it when destroyed; the
  // move constructor leaves its source at -1 so nothing is closed twice.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::pair<Fd, Fd> make_pipe() {
  std::array<int, 2> fds{};
  // Both ends are close-on-exec; the copies made by dup2 onto the child's standard streams do not
  // carry that flag, so only those reach the core.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) std::abort();
  return {Fd(fds[0]), Fd(fds[1])};
}

/// Owns posix_spawn file actions.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  FileActions(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

/// How long a test waits for the core before it fails.
constexpr std::chrono::seconds CORE_DEADLINE{30};

/// A running test core with its standard output and error on pipes; killed if still running at the end.
class CoreRun {
 public:
  explicit CoreRun(const std::vector<std::string>& args) {
    // The write ends are locals closed in this process when the constructor returns, so the pipes
    // reach end of file once the core's copies are closed.
    auto [out_read, out_write] = make_pipe();
    auto [err_read, err_write] = make_pipe();
    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files.actions, err_write.get(), STDERR_FILENO);
    // argv[0] is the core's own path; the pointers refer into `args`, which need to live only
    // through the spawn call.
    std::vector<char*> argv{const_cast<char*>(MORVANE_TEST_CORE_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, MORVANE_TEST_CORE_PATH, &files.actions, nullptr, argv.data(), environ) != 0) {
      std::abort();
    }
    out_ = std::move(out_read);
    err_ = std::move(err_read);
  }
  CoreRun(const CoreRun&) = delete;
  // finish leaves pid_ at -1, so only a core not yet reaped is killed and then reaped here.
  ~CoreRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
  }

  pid_t pid() const noexcept { return pid_; }
  const std::string& out() const noexcept { return out_text_; }
  const std::string& err() const noexcept { return err_text_; }

  /// Reads both streams until `done` holds or both have ended; false at the deadline.
  template <typename Done>
  bool read_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + CORE_DEADLINE;
    while (!done()) {
      std::array<pollfd, 2> polled{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0}};
      // Both streams have ended: drain replaced each Fd with an empty one, the only way a
      // descriptor becomes negative here.
      if (polled[0].fd < 0 && polled[1].fd < 0) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The wait is whatever remains of the deadline, e.g. 29950 ms after 50 ms have passed; a
      // poll error such as an interrupted call counts as failure.
      if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) < 0) return false;
      drain(polled[0], out_, out_text_);
      drain(polled[1], err_, err_text_);
    }
    return true;
  }

  /// Reads both streams to their end and returns the exit status.
  int finish() {
    // The condition never holds, so reading stops only at end of file on both streams or at the
    // deadline.
    EXPECT_TRUE(read_until([] { return false; })) << "the core did not end";
    return wait_exit();
  }

 private:
  static void drain(const pollfd& polled, Fd& fd, std::string& text) {
    // A stream whose write end closed reports POLLHUP in revents, so it is still read once and its
    // zero-length read is noticed.
    if (polled.fd < 0 || polled.revents == 0) return;
    std::array<char, 65536> buffer;
    const ssize_t size = ::read(fd.get(), buffer.data(), buffer.size());
    if (size <= 0) {
      // End of file and read errors both drop the stream; poll ignores the negative descriptor
      // from then on.
      fd = Fd();
    } else {
      text.append(buffer.data(), static_cast<std::size_t>(size));
    }
  }

  // Exchanging first marks the child as reaped even if waitpid fails; a core killed by a signal
  // yields -1 rather than an exit status.
  int wait_exit() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
  std::string out_text_;
  std::string err_text_;
};

// err and out are the exact expected standard error and standard output; name becomes the
// instantiated test's suffix.
struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
  std::string out;
  int status;
};

class TestCoreTest : public testing::TestWithParam<RunCase> {};

TEST_P(TestCoreTest, WritesExactlyAndExitsWithTheStatus) {
  CoreRun core(GetParam().args);
  EXPECT_EQ(core.finish(), GetParam().status);
  EXPECT_EQ(core.err(), GetParam().err);
  EXPECT_EQ(core.out(), GetParam().out);
}

// The core reports each argument in lowercase hex on standard error unless it has exactly one
// argument starting with acc!; even acc!exit=3 is only reported when another argument follows.
INSTANTIATE_TEST_SUITE_P(
    ArgumentReport, TestCoreTest,
    testing::Values(
        RunCase{"no_argument", {}, "argv:0\n", "", 0},
        RunCase{"one_empty_argument", {""}, "argv:1:\n", "", 0},
        RunCase{"two_arguments", {"a", "b c"}, "argv:2:61:622063\n", "", 0},
        RunCase{"prefix_only_counts_alone", {"acc!exit=3", "x"}, "argv:2:61636321657869743d33:78\n", "", 0},
        RunCase{"short_of_the_prefix", {"acc"}, "argv:1:616363\n", "", 0},
        RunCase{"high_bytes", {"\xff\x01"}, "argv:1:ff01\n", "", 0}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Script, TestCoreTest,
    testing::Values(
        RunCase{"empty_script", {"acc!"}, "", "", 0},
        RunCase{"example", {"acc!say=hi;err=610d0a;sleep=100;exit=3"}, "hi\na\r\n", "", 3},
        RunCase{
            "streams_and_empty_commands", {"acc!;say=;;out=6F6b0A;err=;say=x=y,z"}, "\nx=y,z\n", "ok\n", 0},
        RunCase{"seq_with_and_without_prefix",
                {"acc!seq=9,11;seq=-1,0,n,;seq=2,1"},
                "9\n10\n11\nn,-1\nn,0\n",
                "",
                0},
        RunCase{"exit_stops_the_script", {"acc!exit=42;say=never"}, "", "", 42},
        RunCase{"rep_zero_and_empty", {"acc!rep=0,41;rep=5,"}, "", "", 0},
        RunCase{"env_of_an_unset_variable",
                {"acc!env=MORVANE_NEVER_SET"},
                "env:MORVANE_NEVER_SET:unset\n",
                "",
                0}),
    [](const auto& info) { return info.param.name; });

// Each malformed command is echoed after bad: and the core exits with 2, after any commands before
// it have already run.
INSTANTIATE_TEST_SUITE_P(BadCommand, TestCoreTest,
                         testing::Values(RunCase{"unknown", {"acc!say=a;nope;say=b"}, "a\nbad:nope\n", "", 2},
                                         RunCase{"odd_hex", {"acc!err=6"}, "bad:err=6\n", "", 2},
                                         RunCase{"not_hex", {"acc!out=zz"}, "bad:out=zz\n", "", 2},
                                         RunCase{"say_without_value", {"acc!say"}, "bad:say\n", "", 2},
                                         RunCase{"seq_missing_end", {"acc!seq=1"}, "bad:seq=1\n", "", 2},
                                         RunCase{
                                             "sleep_not_a_number", {"acc!sleep=1x"}, "bad:sleep=1x\n", "", 2},
                                         RunCase{"exit_negative", {"acc!exit=-1"}, "bad:exit=-1\n", "", 2},
                                         RunCase{"rep_bad_count", {"acc!rep=x,41"}, "bad:rep=x,41\n", "", 2},
                                         RunCase{"wait_with_value", {"acc!wait=1"}, "bad:wait=1\n", "", 2}),
                         [](const auto& info) { return info.param.name; });

TEST(TestCoreRepTest, RepeatsAcrossBatchesExactly) {
  // 3-byte pattern, so batch boundaries never fall on a whole number of kilobytes.
  constexpr std::size_t count = 250000;
  // Expected standard error is 250000 copies of the three bytes plus end\n, 750004 bytes, far more
  // than one 65536-byte read in drain.
  CoreRun core({"acc!rep=" + std::to_string(count) + ",41620a;say=end"});
  EXPECT_EQ(core.finish(), 0);
  std::string expected;
  for (std::size_t i = 0; i < count; ++i) expected += "Ab\n";
  EXPECT_EQ(core.err(), expected + "end\n");
}

TEST(TestCoreProcessTest, ReportsPidAndLocks) {
  char name[] = "/tmp/morvane-test-core-lock-XXXXXX";
  // Kept open until the test ends; the name is unlinked only after the core has finished with it.
  const Fd file(::mkstemp(name));
  ASSERT_GE(file.get(), 0);
  std::string hex_name;
  // The path is spelled byte by byte in lowercase hex, the same form hex in test_core.hpp
  // produces, as the lock command takes it.
  for (const char c : std::string(name)) {
    constexpr std::string_view digits = "0123456789abcdef";
    hex_name += digits[static_cast<unsigned char>(c) >> 4];
    hex_name += digits[c & 0x0F];
  }
  CoreRun core({"acc!pid=L;lock=" + hex_name + ";lock=2f6e6f2f737563682f66696c65"});
  // Read before finish, which resets the stored pid to -1.
  const pid_t pid = core.pid();
  EXPECT_EQ(core.finish(), 0);
  ::unlink(name);
  EXPECT_EQ(core.err(), "pid:L:" + std::to_string(pid) + "\nlock:ok\nlock:fail:2\n");
}

TEST(TestCoreProcessTest, TicksUntilKilled) {
  CoreRun core({"acc!tick=10,T"});
  // Stops reading as soon as the third tick arrives; the core is still running, and the destructor
  // kills and reaps it.
  ASSERT_TRUE(core.read_until([&core] { return core.err().find("tick:T:3\n") != std::string::npos; }));
  EXPECT_TRUE(core.err().starts_with("tick:T:1\ntick:T:2\ntick:T:3\n")) << core.err();
}

}  // namespace
