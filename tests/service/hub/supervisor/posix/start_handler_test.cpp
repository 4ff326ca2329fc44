#include "service/hub/supervisor/start_handler.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/hub/supervisor/blocking_executor.hpp"
#include "service/hub/supervisor/core_launch.hpp"
#include "service/hub/supervisor/core_slot.hpp"
#include "service/hub/supervisor/digest_verification.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "support/eventually.hpp"
#include "support/posix/core_copy.hpp"
#include "support/posix/reaped.hpp"
#include "support/posix/scratch_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_core.hpp"

namespace morvane::hub {
namespace {

using test::eventually;
using test::is_reaped;
using test::PROMPT_DEADLINE;
using test::TEST_CORE;

asio::awaitable<void> stop_on(BlockingExecutor& executor, CoreSlot& slot) {
  co_await executor.run([&slot] { return stop_core(slot); });
}

/// Both pools of a start, an I/O context that awaits them, a slot and a directory of the test's
/// own; a core left in the slot is stopped.
class StartHandlerTest : public testing::Test {
 protected:
  void TearDown() override {
    stop_core(slot_);
    work_.reset();
    runner_.join();
  }

  /// Runs handle_start on the context; the future holds its reply text.
  std::future<std::string> start_async(const std::string& path, const std::string& arg,
                                       std::function<bool()> abandoned = {}) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto future = reply->get_future();
    asio::co_spawn(context_,
                   handle_start(StartExecutors{hashing_, launching_}, path, arg, std::move(abandoned), slot_),
                   [reply](std::exception_ptr error, std::string text) {
                     if (error) {
                       reply->set_exception(error);
                     } else {
                       reply->set_value(std::move(text));
                     }
                   });
    return future;
  }

  /// The reply text of one start, awaited to its end.
  std::string start(const std::string& path, const std::string& arg) {
    auto reply = start_async(path, arg);
    if (reply.wait_for(PROMPT_DEADLINE) != std::future_status::ready) {
      ADD_FAILURE() << "no reply to the start of " << path;
      return "(no reply)";
    }
    return reply.get();
  }

  std::string copy_core(const std::string& name,
                        std::filesystem::perms perms = std::filesystem::perms::owner_all) {
    return test::copy_core(scratch_, name, perms);
  }

  std::optional<long> running() { return slot_.process_id(slot_.lock()); }

  test::ScratchDir scratch_{"morvane-start"};
  const std::filesystem::path& dir_ = scratch_.path();
  CoreSlot slot_;
  BlockingExecutor hashing_{MAX_CONCURRENT_HASHES};
  BlockingExecutor launching_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::jthread runner_{[this] { context_.run(); }};
};

TEST_F(StartHandlerTest, MismatchChangesNothing) {
  ASSERT_EQ(start(copy_core("core"), "acc!wait"), "");
  const std::optional<long> before = running();
  ASSERT_TRUE(before.has_value());
  const std::string ring_before = log_ring().snapshot()->text();

  const std::string other = scratch_.write_file("other", "abc");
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
    EXPECT_EQ(start(test.path, ""), mismatch_message(test.computed));
    EXPECT_EQ(running(), before);
  }
  EXPECT_EQ(log_ring().snapshot()->text(), ring_before);
}

TEST(StartHandler, AStageThatNoThreadCanRunForIsAReplyThatSaysSo) {
  const auto no_thread = [](std::move_only_function<void()>) { return false; };
  BlockingExecutor refusing(1, no_thread);
  BlockingExecutor working;
  CoreSlot slot;
  const struct {
    const char* name;
    StartExecutors executors;
  } cases[] = {{"hashing", {refusing, working}}, {"launching", {working, refusing}}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string reply =
        morvane::test::run_awaitable(handle_start(test.executors, TEST_CORE, "acc!wait", {}, slot));
    EXPECT_NE(reply.find("no thread could be created"), std::string::npos) << reply;
    EXPECT_FALSE(slot.process_id(slot.lock()).has_value());
  }
}

TEST_F(StartHandlerTest, MatchReplacesTheRunningCore) {
  const std::string core = copy_core("core with space");
  ASSERT_EQ(start(core, "acc!wait"), "");
  const std::optional<long> first = running();
  ASSERT_TRUE(first.has_value());

  ASSERT_EQ(start(core, "acc!wait"), "");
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
    ASSERT_EQ(start(executable, "acc!wait"), "");
    const long previous = *running();
    EXPECT_EQ(start(test.path, test.arg), test.error);
    EXPECT_EQ(running(), std::nullopt);
    EXPECT_TRUE(is_reaped(previous)) << "the previous core was stopped before the launch";
    EXPECT_TRUE(log_ring().snapshot()->text().ends_with(std::string(test.error) + "\n"));
  }
}

struct AbandonCase {
  const char* name;
  /// The first question that finds the start abandoned; 0: none does.
  int abandoned_from;
  bool launched;
};

class StartHandlerAbandonTest : public StartHandlerTest, public testing::WithParamInterface<AbandonCase> {};

TEST_P(StartHandlerAbandonTest, AStartAbandonedBeforeOrDuringItsHashIsDropped) {
  const std::string core = copy_core("core");
  const std::string logged = log_ring().snapshot()->text();
  std::atomic<int> asked = 0;
  auto reply = start_async(core, "acc!wait", [&] {
    const int question = ++asked;
    return GetParam().abandoned_from != 0 && question >= GetParam().abandoned_from;
  });
  ASSERT_EQ(reply.wait_for(PROMPT_DEADLINE), std::future_status::ready);
  EXPECT_EQ(reply.get(), GetParam().launched ? "" : ABANDONED_START_TEXT);
  if (GetParam().abandoned_from != 0) EXPECT_EQ(asked, GetParam().abandoned_from);  // asked no further
  EXPECT_EQ(running().has_value(), GetParam().launched);
  if (!GetParam().launched) EXPECT_EQ(log_ring().snapshot()->text(), logged);
}

// The first question comes before the file is opened, the others between the reads of its hash.
INSTANTIATE_TEST_SUITE_P(Cases, StartHandlerAbandonTest,
                         testing::Values(AbandonCase{"abandoned_while_queued", 1, false},
                                         AbandonCase{"abandoned_while_hashed", 3, false},
                                         AbandonCase{"never_abandoned", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartHandlerTest, HashesRunFourAtOnceAndStopDoesNotWaitForThem) {
  // The abandoned check is where each hash begins: holding it there keeps a hashing thread busy.
  std::promise<void> opening;
  std::shared_future<void> opened = opening.get_future().share();
  std::atomic<int> hashing = 0;
  const std::string missing = (dir_ / "missing").string();
  std::vector<std::future<std::string>> replies;
  for (std::size_t i = 0; i < MAX_CONCURRENT_HASHES + 2; ++i) {
    replies.push_back(start_async(missing, "acc!wait", [&] {
      ++hashing;
      opened.wait();
      return false;
    }));
  }
  ASSERT_TRUE(eventually([&] { return hashing == static_cast<int>(MAX_CONCURRENT_HASHES); }));

  // Stop runs on the other pool meanwhile, and no hash holds the slot's lock.
  auto stopped = std::make_shared<std::promise<void>>();
  auto stop_done = stopped->get_future();
  asio::co_spawn(context_, stop_on(launching_, slot_),
                 [stopped](std::exception_ptr) { stopped->set_value(); });
  EXPECT_EQ(stop_done.wait_for(PROMPT_DEADLINE), std::future_status::ready);
  auto file = platform::VerifiedFile::open(TEST_CORE);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(launch_core(slot_, slot_.lock(), *file, TEST_CORE, "acc!wait").has_value());
  EXPECT_EQ(hashing, static_cast<int>(MAX_CONCURRENT_HASHES));

  opening.set_value();
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(PROMPT_DEADLINE), std::future_status::ready);
    EXPECT_EQ(reply.get(), mismatch_message({}));
  }
  EXPECT_EQ(hashing, static_cast<int>(MAX_CONCURRENT_HASHES + 2));
}

}  // namespace
}  // namespace morvane::hub
