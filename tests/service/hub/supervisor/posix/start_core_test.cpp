#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/supervisor/blocking_executor.hpp"
#include "service/hub/supervisor/core_slot.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/start_handler.hpp"
#include "support/posix/scratch_dir.hpp"

namespace morvane::hub {
namespace {

using namespace std::chrono_literals;

constexpr const char* TEST_CORE = MORVANE_TEST_CORE_PATH;
/// How long a test waits for something that should happen at once.
constexpr auto DEADLINE = 10s;

bool eventually(const std::function<bool()>& condition) {
  for (const auto deadline = std::chrono::steady_clock::now() + DEADLINE; !condition();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

asio::awaitable<void> stop_on(BlockingExecutor& executor, CoreSlot& slot) {
  co_await executor.run([&slot] { return stop_core(slot); });
}

/// Both pools of a start, an I/O context that awaits them, and a slot of the test's own.
class StartCoreTest : public testing::Test {
 protected:
  void TearDown() override {
    stop_core(slot_);
    work_.reset();
    runner_.join();
  }

  /// Runs start_core on the context; the future holds its reply text.
  std::future<std::string> start(const std::string& path, std::function<bool()> abandoned) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto future = reply->get_future();
    asio::co_spawn(
        context_,
        start_core(StartExecutors{hashing_, launching_}, path, "acc!wait", std::move(abandoned), slot_),
        [reply](std::exception_ptr error, std::string text) {
          if (error) {
            reply->set_exception(error);
          } else {
            reply->set_value(std::move(text));
          }
        });
    return future;
  }

  std::optional<long> running() { return slot_.process_id(slot_.lock()); }

  test::ScratchDir scratch_{"morvane-start-core"};
  CoreSlot slot_;
  BlockingExecutor hashing_{MAX_CONCURRENT_HASHES};
  BlockingExecutor launching_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::jthread runner_{[this] { context_.run(); }};
};

struct AbandonCase {
  const char* name;
  bool abandoned_when_asked;
  bool launched;
};

class StartCoreAbandonTest : public StartCoreTest, public testing::WithParamInterface<AbandonCase> {};

TEST_P(StartCoreAbandonTest, OnlyAStartAbandonedBeforeItsHashIsDropped) {
  const std::string core = (scratch_ / "core").string();
  std::filesystem::copy_file(TEST_CORE, core);
  const std::string logged = log_ring().snapshot_text();
  std::atomic<int> asked = 0;
  bool cancelled = GetParam().abandoned_when_asked;
  auto reply = start(core, [&] {
    ++asked;
    return std::exchange(cancelled, true);  // a cancel after this point comes too late
  });
  ASSERT_EQ(reply.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_EQ(reply.get(), GetParam().launched ? "" : ABANDONED_START_TEXT);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(running().has_value(), GetParam().launched);
  if (!GetParam().launched) EXPECT_EQ(log_ring().snapshot_text(), logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartCoreAbandonTest,
                         testing::Values(AbandonCase{"abandoned_while_queued", true, false},
                                         AbandonCase{"abandoned_after_the_hash_began", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartCoreTest, HashesRunFourAtOnceAndStopDoesNotWaitForThem) {
  // The abandoned check is where each hash begins: holding it there keeps a hashing thread busy.
  std::promise<void> opening;
  std::shared_future<void> opened = opening.get_future().share();
  std::atomic<int> hashing = 0;
  const std::string missing = (scratch_ / "missing").string();
  std::vector<std::future<std::string>> replies;
  for (std::size_t i = 0; i < MAX_CONCURRENT_HASHES + 2; ++i) {
    replies.push_back(start(missing, [&] {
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
  EXPECT_EQ(stop_done.wait_for(DEADLINE), std::future_status::ready);
  auto file = platform::VerifiedFile::open(TEST_CORE);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(launch_verified_core(*file, TEST_CORE, "acc!wait", slot_), "");
  EXPECT_EQ(hashing, static_cast<int>(MAX_CONCURRENT_HASHES));

  opening.set_value();
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_EQ(reply.get(), mismatch_message({}));
  }
  EXPECT_EQ(hashing, static_cast<int>(MAX_CONCURRENT_HASHES + 2));
}

}  // namespace
}  // namespace morvane::hub
