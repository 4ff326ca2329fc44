/*
 * Checks on Linux how a core is started and ended. test::launch runs a program with one argument
 * and gives back either an error text or the process with the read end of its standard-error pipe.
 * The test core runs the script after "acc!" and reports on standard error, so each test reads
 * those lines from error_pipe to learn the child's argv, its environment or the pid of a child it
 * started, and then inspects the process through /proc. Each test that launches successfully ends
 * with CoreProcess::terminate, which must signal and reap the core and what it started.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/file.hpp"
#include "platform/posix/unique_fd.hpp"
#include "support/case_name.hpp"
#include "support/error_pipe_text.hpp"
#include "support/eventually.hpp"
#include "support/posix/reaped.hpp"
#include "support/posix/scratch_dir.hpp"
#include "support/test_core.hpp"

namespace morvane::platform {
namespace {

using test::eventually;
using test::hex;
using test::is_reaped;
using test::launch;
using test::PROMPT_DEADLINE;
using test::read_line;
using test::read_to_end;
using test::TEST_CORE;

/// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when there is none.
char process_state(long pid) {
  // A pid with no /proc entry leaves the line empty, so the search below finds no ')' and the
  // result is 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold spaces or ')', so the last ')' is searched;
  // the state letter is two characters later, after one space.
  const std::size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}

/// A field of /proc/<pid>/status as a hex mask.
unsigned long long status_mask(long pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Lines read like "SigBlk:" followed by a tab and hex digits; stoull skips the tab and parses
    // base 16.
    if (line.starts_with(field + ":")) {
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
  }
  // A missing field yields all bits set, which fails every zero check made on the result.
  ADD_FAILURE() << field << " not found";
  return ~0ULL;
}

class SpawnCoreArgumentTest : public testing::TestWithParam<std::string> {};

TEST_P(SpawnCoreArgumentTest, ArgumentArrivesAsOneArgumentByteForByte) {
  // The test core reports each argument as "argv:<count>:<hex of its bytes>", so a count of 1 with
  // matching hex shows that nothing split, unquoted or changed the bytes on the way.
  auto core = launch(TEST_CORE, GetParam());
  ASSERT_TRUE(core.has_value()) << core.error();
  EXPECT_EQ(read_to_end(core->error_pipe), "argv:1:" + hex(GetParam()) + "\n");
  core->process.terminate();
}

// The values mix quotes, backslashes, whitespace, a newline, non-ASCII bytes and option-like text;
// test::case_name turns each into a test name.
INSTANTIATE_TEST_SUITE_P(Arguments, SpawnCoreArgumentTest,
                         testing::Values("", "plain", "-f C:\\my dir\\a file.txt", "a\"b", "dir with space\\",
                                         "tab\there", "'single' \"double\"", "\\\\server\\share\\",
                                         "new\nline", "gr\xc3\xbc\xc3\x9f", "acc", "-- --help"),
                         [](const auto& info) { return test::case_name(info.param); });

TEST(SpawnCoreTest, OnlyStandardErrorReachesThePipe) {
  // The script has an out= item besides say and exit; only the say line is expected, since the
  // pipe carries standard error alone.
  auto core = launch(TEST_CORE, "acc!out=6f7574;say=hi;exit=3");
  ASSERT_TRUE(core.has_value()) << core.error();
  EXPECT_EQ(read_to_end(core->error_pipe), "hi\n");
  core->process.terminate();
}

/// A fresh directory per test, removed afterwards.
class SpawnCoreFileTest : public testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& content, std::filesystem::perms perms) {
    return scratch_.write_file(name, content, perms);
  }

  test::ScratchDir scratch_{"morvane-process"};
};

TEST_F(SpawnCoreFileTest, ExecFailureInTheChildReachesTheCaller) {
  using std::filesystem::perms;
  // Each case must fail inside the child, so the error has to come back to launch as text with the
  // OS error number. The first literal is split so the hex escape does not swallow the following
  // E; without execute permission it gives EACCES. The second file may be executed but is no known
  // image, giving ENOEXEC.
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {write_file("not-executable",
                  "\x7f"
                  "ELF",
                  perms::owner_read | perms::owner_write),
       "Permission denied (os error 13)"},
      {write_file("garbage", "no image format at all\n", perms::owner_all), "Exec format error (os error 8)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.path);
    auto core = launch(test.path, "");
    ASSERT_FALSE(core.has_value());
    EXPECT_EQ(core.error(), test.error);
  }
}

TEST(SpawnCoreTest, ChildInheritsOnlyTheStandardDescriptors) {
  // A descriptor without close-on-exec, as asio's sockets are.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC, so a copy reaching the child would show in its /proc fd list; it is
  // closed right after launch because only the spawn needs it.
  ASSERT_GE(leaky, 0);
  auto core = launch(TEST_CORE, "acc!say=ready;wait");
  ::close(leaky);
  ASSERT_TRUE(core.has_value()) << core.error();
  // Once the core speaks, its loader has closed what it opened after the exec.
  ASSERT_EQ(read_line(core->error_pipe), "ready\n");

  // Descriptor 2 must always be present, as the pipe; 0 and 1 are expected exactly where this test
  // process has them open.
  std::set<std::string> expected = {"2"};
  for (const int fd : {0, 1}) {
    if (::fcntl(fd, F_GETFD) >= 0) {
      expected.insert(std::to_string(fd));
    }
  }
  std::set<std::string> inherited;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(core->process.id()) + "/fd")) {
    // Each entry of /proc/<pid>/fd is named by its descriptor number.
    inherited.insert(entry.path().filename().string());
  }
  EXPECT_EQ(inherited, expected);
  const std::string err_target =
      std::filesystem::read_symlink("/proc/" + std::to_string(core->process.id()) + "/fd/2").string();
  // A /proc fd link to a pipe reads as "pipe:" followed by its inode in brackets.
  EXPECT_TRUE(err_target.starts_with("pipe:")) << err_target;
  core->process.terminate();
}

TEST(SpawnCoreTest, ChildStartsWithDefaultSignalsAndNoMask) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // SIGUSR1 is blocked in this thread and SIGTERM ignored only around the launch, then both are
  // restored: a child that kept either would show it in SigBlk or SigIgn.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore = {};
  struct sigaction old_term = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_term), 0);

  auto core = launch(TEST_CORE, "acc!say=ready;wait");
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(core.has_value()) << core.error();
  ASSERT_EQ(read_line(core->error_pipe), "ready\n");

  // Signal n is bit n-1 of the /proc masks; SIGPIPE, 13 on Linux, is bit 12.
  constexpr unsigned long long SIGPIPE_BIT = 1ULL << (SIGPIPE - 1);  // the test core ignores it itself
  EXPECT_EQ(status_mask(core->process.id(), "SigBlk"), 0U);
  EXPECT_EQ(status_mask(core->process.id(), "SigIgn") & ~SIGPIPE_BIT, 0U);
  core->process.terminate();
}

TEST(CoreProcessTest, TerminateEndsAndReapsARunningCore) {
  auto core = launch(TEST_CORE, "acc!wait");
  ASSERT_TRUE(core.has_value()) << core.error();
  const long pid = core->process.id();
  // The baseline: before terminate the pid must still be unreaped, so the check after it means
  // something.
  ASSERT_FALSE(is_reaped(pid));
  EXPECT_EQ(core->process.terminate(), CoreProcess::Termination::ended);
  EXPECT_TRUE(is_reaped(pid));
  EXPECT_EQ(read_to_end(core->error_pipe), "") << "the pipe ends with the process";
  core->process.terminate();  // a second call has nothing left to do
}

TEST(CoreProcessTest, TerminateEndsWhatTheCoreStarted) {
  // The core starts a child C that says ready and waits; the core first reports "pid:C:" followed
  // by C's pid.
  auto core = launch(TEST_CORE, "acc!spawn=pid=C|say=ready|wait;wait");
  ASSERT_TRUE(core.has_value()) << core.error();
  const std::string pid_line = read_line(core->error_pipe);
  ASSERT_TRUE(pid_line.starts_with("pid:C:")) << pid_line;
  // The 6 characters of "pid:C:" are skipped to parse the pid.
  const pid_t child = static_cast<pid_t>(std::stol(pid_line.substr(6)));
  // Not this process's child: its end is seen through a pidfd.
  const UniqueFd child_end(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  ASSERT_TRUE(child_end) << errno;
  ASSERT_EQ(read_line(core->error_pipe), "ready\n");
  // A group id equal to the core's pid shows C in the core's own process group, which terminate
  // can signal as a whole.
  EXPECT_EQ(::getpgid(child), static_cast<pid_t>(core->process.id())) << "the core leads the child's group";

  core->process.terminate();
  // A pidfd polls readable once its process has exited, so poll waits up to the prompt deadline
  // for C's end; on timeout C is killed so the test leaves nothing running.
  pollfd ended{child_end.get(), POLLIN, 0};
  const int deadline_ms = static_cast<int>(std::chrono::milliseconds(PROMPT_DEADLINE).count());
  if (::poll(&ended, 1, deadline_ms) != 1) {
    ::kill(child, SIGKILL);
    FAIL() << "the core's child outlived it";
  }
  // C also holds the write end of the standard-error pipe, so end of file here shows that C is
  // gone too.
  EXPECT_EQ(read_to_end(core->error_pipe), "") << "no writer of the pipe is left";
}

TEST(CoreProcessTest, CoreThatEndedByItselfStaysAZombieUntilTerminated) {
  auto core = launch(TEST_CORE, "acc!exit=0");
  ASSERT_TRUE(core.has_value()) << core.error();
  const long pid = core->process.id();
  // read_to_end returns once the core's end of the pipe closes as it exits; the pid stays a zombie
  // because only terminate waits for it, and eventually polls until /proc shows 'Z'.
  read_to_end(core->error_pipe);
  eventually([pid] { return process_state(pid) == 'Z'; });
  EXPECT_EQ(process_state(pid), 'Z') << "the pid stays reserved until terminate";
  EXPECT_EQ(core->process.terminate(), CoreProcess::Termination::ended);
  EXPECT_TRUE(is_reaped(pid));
}

TEST(CoreProcessTest, TerminateEndsACoreThatJoinedItsParentsGroup) {
  // The core's own group is gone then, and its group now is this process's: only the core's pid
  // reaches it, and the group it is in must not be signalled.
  auto core = launch(TEST_CORE, "acc!parentgroup;wait");
  ASSERT_TRUE(core.has_value()) << core.error();
  ASSERT_EQ(read_line(core->error_pipe), "parentgroup:ok\n");
  const long pid = core->process.id();
  // Confirms the script moved the core into this test's group before terminate, so a group-wide
  // kill here would also hit the test process.
  ASSERT_EQ(::getpgid(static_cast<pid_t>(pid)), ::getpgrp());
  EXPECT_EQ(core->process.terminate(), CoreProcess::Termination::ended);
  EXPECT_TRUE(is_reaped(pid));
}

TEST(CoreProcessTest, ACoreReleasedBeforeItsEndIsReapedWhenItEnds) {
  auto core = launch(TEST_CORE, "acc!say=ready;wait");
  ASSERT_TRUE(core.has_value()) << core.error();
  ASSERT_EQ(read_line(core->error_pipe), "ready\n");
  const long pid = core->process.id();
  // No time to end within: whichever way it comes out, nothing is left behind.
  const CoreProcess::Termination termination = core->process.terminate(std::chrono::milliseconds(0));
  EXPECT_NE(termination, CoreProcess::Termination::not_signalled);
  // Gone from /proc once reaped; waitpid here would reap it itself.
  eventually([pid] { return process_state(pid) == 0; });
  EXPECT_EQ(process_state(pid), 0) << "a zombie is left";
  EXPECT_EQ(core->process.terminate(), CoreProcess::Termination::ended) << "released already";
}

TEST(SpawnCoreTest, TheServiceManagersVariablesStayWithTheService) {
  const char* const service_only[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
  // The variables are set only for the launch and removed right after, so this process and later
  // tests see none of them.
  for (const char* name : service_only) ::setenv(name, "1", 1);
  ::setenv("MORVANE_KEPT", "kept", 1);
  auto core = launch(TEST_CORE, "acc!env=NOTIFY_SOCKET;env=WATCHDOG_USEC;env=WATCHDOG_PID;env=MORVANE_KEPT");
  for (const char* name : service_only) ::unsetenv(name);
  ::unsetenv("MORVANE_KEPT");
  ASSERT_TRUE(core.has_value()) << core.error();
  // The core prints "env:NAME:unset" for an absent variable and "env:NAME=value" otherwise: the
  // three service-manager variables must be dropped and MORVANE_KEPT passed on.
  EXPECT_EQ(
      read_to_end(core->error_pipe),
      "env:NOTIFY_SOCKET:unset\nenv:WATCHDOG_USEC:unset\nenv:WATCHDOG_PID:unset\nenv:MORVANE_KEPT=kept\n");
  core->process.terminate();
}

}  // namespace
}  // namespace morvane::platform
