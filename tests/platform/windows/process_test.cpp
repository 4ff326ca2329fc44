/*
 * Checks on Windows that the core runs from the file that was opened and verified, whatever name
 * reached it, and that terminate ends the core and whatever it started and reports its end.
 * REAL_CORE names the test core directly and LINKED_CORE reaches it through a symbolic link to its
 * directory. The test core reports its argv and command line as hex on standard error, which each
 * test reads through error_pipe.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.hpp"
#include "platform/windows/file_impl.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/windows.hpp"
#include "support/error_pipe_text.hpp"
#include "support/test_core.hpp"

namespace morvane::platform {
namespace {

/// The test core by its own name, and through a symbolic link to its directory.
constexpr std::string_view REAL_CORE = MORVANE_TEST_CORE_WINDOWS_PATH;
constexpr std::string_view LINKED_CORE = MORVANE_TEST_CORE_LINKED_PATH;
/// How long a process may take to end under Wine.
constexpr DWORD END_TIMEOUT_MS = 30000;

/// `path` with Windows separators, as the system gives names back.
std::wstring backslashed(std::string_view path) {
  std::wstring wide = to_wide(path).value();
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

using test::hex;
using test::read_line;
using test::read_to_end;

/// The image file that process `id` runs, as the system names it.
std::wstring image_of(DWORD id) {
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  // 32768 wide characters fit the longest extended-length path. On input size is that capacity; on
  // success it becomes the count written without the terminator, so resize trims the rest.
  std::wstring name(32768, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (!process || !::QueryFullProcessImageNameW(process.get(), 0, name.data(), &size)) {
    ADD_FAILURE() << "no image name: " << ::GetLastError();
    return {};
  }
  name.resize(size);
  return name;
}

TEST(FinalPathTest, NamesTheFileItselfNotTheLinkItWasOpenedBy) {
  auto file = VerifiedFile::open(std::string(LINKED_CORE));
  ASSERT_TRUE(file.has_value()) << file.error();
  const auto path = final_path(file->impl().file);
  ASSERT_TRUE(path.has_value()) << path.error();
  // final_path resolves the link to the real file and gives it with the extended-length prefix of
  // two backslashes, a question mark and a backslash.
  EXPECT_EQ(*path, L"\\\\?\\" + backslashed(REAL_CORE));
}

TEST(SpawnCoreTest, RunsTheHashedFileUnderTheClientsName) {
  auto file = VerifiedFile::open(std::string(LINKED_CORE));
  ASSERT_TRUE(file.has_value()) << file.error();
  // spawn_core runs the verified file but passes LINKED_CORE as the program name, so the command
  // line shows the client's name while the image is the real file.
  auto core = spawn_core(*file, std::string(LINKED_CORE), "x");
  ASSERT_TRUE(core.has_value()) << core.error();
  // The image name is read before terminate, while the process still exists.
  const std::wstring image = image_of(static_cast<DWORD>(core->process.id()));
  // One argument in hex, then the whole command line in hex: the quoted linked path, a space and
  // x.
  EXPECT_EQ(read_to_end(core->error_pipe),
            "argv:1:78\ncmdline:" + hex("\"" + std::string(LINKED_CORE) + "\" x") + "\n");
  core->process.terminate();
  EXPECT_TRUE(image.ends_with(backslashed(REAL_CORE))) << to_utf8(image);
}

TEST(CoreProcessTest, TerminateEndsWhatTheCoreStarted) {
  auto file = VerifiedFile::open(std::string(REAL_CORE));
  ASSERT_TRUE(file.has_value()) << file.error();
  auto core = spawn_core(*file, std::string(REAL_CORE), "acc!spawn=pid=C|say=ready|wait;wait");
  ASSERT_TRUE(core.has_value()) << core.error();
  const std::string pid_line = read_line(core->error_pipe);
  ASSERT_TRUE(pid_line.starts_with("pid:C:")) << pid_line;
  // The 6 characters of "pid:C:" are skipped to parse the child's id.
  const DWORD child_id = static_cast<DWORD>(std::stoul(pid_line.substr(6)));
  // SYNCHRONIZE lets the test wait on C, and PROCESS_TERMINATE lets it kill C if C outlives the
  // core.
  const UniqueHandle child(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, child_id));
  ASSERT_TRUE(child) << ::GetLastError();
  ASSERT_EQ(read_line(core->error_pipe), "ready\n");

  EXPECT_EQ(core->process.terminate(), CoreProcess::Termination::ended);
  // On timeout C is killed so the test leaves nothing running.
  if (::WaitForSingleObject(child.get(), END_TIMEOUT_MS) != WAIT_OBJECT_0) {
    ::TerminateProcess(child.get(), 1);
    FAIL() << "the core's child outlived it";
  }
  EXPECT_EQ(read_to_end(core->error_pipe), "") << "no writer of the pipe is left";
}

TEST(CoreProcessTest, TerminateReportsTheEndOfARunningAndOfAnEndedCore) {
  // One core keeps running and one exits by itself after saying ready; terminate must report ended
  // for both, the process must then show as released with id 0, and a second call must also return
  // ended.
  const struct {
    const char* name;
    const char* script;
  } cases[] = {{"running", "acc!say=ready;wait"}, {"ended by itself", "acc!say=ready;exit=0"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto file = VerifiedFile::open(std::string(REAL_CORE));
    ASSERT_TRUE(file.has_value()) << file.error();
    auto core = spawn_core(*file, std::string(REAL_CORE), test.script);
    ASSERT_TRUE(core.has_value()) << core.error();
    ASSERT_EQ(read_line(core->error_pipe), "ready\n");
    EXPECT_EQ(core->process.terminate(), CoreProcess::Termination::ended);
    EXPECT_EQ(core->process.id(), 0) << "released";
    EXPECT_EQ(core->process.terminate(), CoreProcess::Termination::ended) << "nothing left to do";
  }
}

}  // namespace
}  // namespace morvane::platform
