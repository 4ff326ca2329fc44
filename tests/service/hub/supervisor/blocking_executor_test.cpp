/*
 * Tests BlockingExecutor by awaiting its run() from coroutines on an io_context that one thread
 * runs, with each outcome delivered to a std::future that the test thread waits on. Gate holds
 * work inside the executor's threads, so a test can count how many pieces of work run at once.
 * FlakyThreads replaces the thread starter with one that can be told to refuse. Each test checks
 * the value or exception of every future, and some also check how many completion handlers ran and
 * how many threads were made.
 */
#include "service/hub/supervisor/blocking_executor.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace morvane::hub {
namespace {

using test::eventually;
using test::PROMPT_DEADLINE;

/// Work that blocks until the gate opens; counts how many run at once.
class Gate {
 public:
  // Counts the caller in and raises peak_ to the new count when it is higher. Then it blocks until
  // open() is called, and counts the caller out.
  void pass() {
    const int now = ++inside_;
    // A failed exchange reloads seen. With peak_ at 1 and now at 2, the exchange swaps 1 for 2. If
    // another thread has already raised peak_ to 3, seen becomes 3 and the loop stops, because now
    // no longer exceeds it.
    for (int seen = peak_; now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
    opened_.wait();
    --inside_;
  }
  void open() { opening_.set_value(); }
  int inside() const { return inside_; }
  int peak() const { return peak_; }

 private:
  std::promise<void> opening_;
  // Declared after opening_, whose future it takes while being built. Being shared, every thread
  // in pass() waits on one state, and a single open() releases them all.
  std::shared_future<void> opened_ = opening_.get_future().share();
  std::atomic<int> inside_ = 0;
  std::atomic<int> peak_ = 0;
};

// Wraps run() in an awaitable returning int, so co_spawn can hand its value or exception to the
// completion handler.
template <class Work>
asio::awaitable<int> await_run(BlockingExecutor& executor, Work work) {
  co_return co_await executor.run(std::move(work));
}

/// An I/O context run by its own thread, and the outcomes of the work it awaited.
class BlockingExecutorTest : public testing::Test {
 protected:
  /// Awaits `work` on `executor` from a coroutine; the future holds its value or its exception.
  template <class Work>
  std::future<int> await_on(BlockingExecutor& executor, Work work) {
    // The completion handler runs after await_on returns, so the promise lives in a shared pointer
    // that the handler holds.
    auto outcome = std::make_shared<std::promise<int>>();
    auto future = outcome->get_future();
    asio::co_spawn(context_, await_run(executor, std::move(work)),
                   [this, outcome](std::exception_ptr error, int value) {
                     // Counted before the future is set, so once a future is ready its completion
                     // is already in completions_.
                     ++completions_;
                     if (error) {
                       outcome->set_exception(error);
                     } else {
                       outcome->set_value(value);
                     }
                   });
    return future;
  }

  static bool ready(std::future<int>& future) {
    return future.wait_for(PROMPT_DEADLINE) == std::future_status::ready;
  }

  asio::io_context context_;
  // Keeps context_.run() from returning while no work is queued. TearDown resets it so the runner
  // ends once the queued work is done.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::atomic<int> completions_ = 0;
  // Declared last, so the thread starts only after the context and the guard exist.
  std::jthread runner_{[this] { context_.run(); }};

  void TearDown() override {
    work_.reset();
    runner_.join();
  }
};

// Five pieces of work on a bound of two. Two enter the gate and block while three wait. After
// open() all five complete with their own index, and peak shows that never more than two ran
// together.
TEST_F(BlockingExecutorTest, RunsAtMostItsBoundAtOnceAndTheRestInTurn) {
  Gate gate;
  auto executor = std::make_unique<BlockingExecutor>(2);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 5; ++i) {
    results.push_back(await_on(*executor, [&gate, i] {
      gate.pass();
      return i;
    }));
  }
  ASSERT_TRUE(eventually([&] { return gate.inside() == 2; }));
  gate.open();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ready(results[i]));
    EXPECT_EQ(results[i].get(), i);
  }
  EXPECT_EQ(gate.peak(), 2);
  executor.reset();
  EXPECT_EQ(completions_, 5);
}

TEST_F(BlockingExecutorTest, AnExceptionOfTheWorkReachesTheCaller) {
  BlockingExecutor executor(1);
  // The throw travels through run's co_await into co_spawn's exception_ptr, so get() rethrows it.
  auto result = await_on(executor, []() -> int { throw std::runtime_error("broken"); });
  ASSERT_TRUE(ready(result));
  EXPECT_THROW(result.get(), std::runtime_error);
}

/// Makes threads like the default, except while `failing` is set.
struct FlakyThreads {
  std::atomic<bool> failing = false;
  std::atomic<int> made = 0;

  // While failing is set, the starter returns false without running body. Otherwise it counts the
  // thread and makes it with start_std_thread.
  BlockingExecutor::ThreadStarter starter() {
    return [this](std::move_only_function<void()> body) {
      if (failing) return false;
      ++made;
      return BlockingExecutor::start_std_thread(std::move(body));
    };
  }
};

// With the only thread refused, the work fails with std::system_error instead of waiting forever.
// The next work still gets a thread, so the refusal did not use up the bound of one.
TEST_F(BlockingExecutorTest, WorkWithoutAnyThreadFailsOnceAndTheCapacityIsKept) {
  FlakyThreads threads;
  auto executor = std::make_unique<BlockingExecutor>(1, threads.starter());
  threads.failing = true;
  std::atomic<int> ran = 0;
  auto refused = await_on(*executor, [&ran] { return ++ran; });
  ASSERT_TRUE(ready(refused));
  EXPECT_THROW(refused.get(), std::system_error);

  // The one thread the bound allows can still be made.
  threads.failing = false;
  auto later = await_on(*executor, [&ran] { return ++ran; });
  ASSERT_TRUE(ready(later));
  // The value 1 shows that the refused work never ran.
  EXPECT_EQ(later.get(), 1);
  executor.reset();
  EXPECT_EQ(completions_, 2);
  EXPECT_EQ(threads.made, 1);
}

// One worker is blocked in the gate when making a second thread fails. The second work goes to
// that worker's queue and runs once the gate opens.
TEST_F(BlockingExecutorTest, WorkWhoseThreadCannotBeMadeWaitsForAWorkerThatExists) {
  FlakyThreads threads;
  Gate gate;
  auto executor = std::make_unique<BlockingExecutor>(2, threads.starter());
  auto first = await_on(*executor, [&gate] {
    gate.pass();
    return 1;
  });
  ASSERT_TRUE(eventually([&] { return gate.inside() == 1; }));
  threads.failing = true;
  auto second = await_on(*executor, [] { return 2; });
  // Queued for the worker that exists, not refused: it completes with its value.
  gate.open();
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(first.get() + second.get(), 3);
  executor.reset();
  EXPECT_EQ(completions_, 2);
  EXPECT_EQ(threads.made, 1);
}

}  // namespace
}  // namespace morvane::hub
