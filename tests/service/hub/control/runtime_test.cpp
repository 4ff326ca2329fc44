#include "service/hub/control/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <thread>

namespace morvane::hub {
namespace {

using namespace std::chrono_literals;

/// Runs on the lent thread until `done` is set, so that the first context is served meanwhile.
asio::awaitable<void> run_until(const std::atomic<bool>& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

/// The service's count and one where a held context is a worker, not the lent one.
constexpr std::array<std::size_t, 2> CONTEXT_COUNTS{IO_CONTEXTS, 3};

TEST(Runtime, ContextsRespondOnlyWhileNoneIsHeld) {
  for (const std::size_t contexts : CONTEXT_COUNTS) {
    SCOPED_TRACE(contexts);
    Runtime runtime(contexts);
    std::atomic<bool> done{false};
    std::thread lent([&] { runtime.block_on(run_until(done)); });
    EXPECT_TRUE(runtime.contexts_respond(10s));

    std::atomic<bool> release{false};
    // The last context of the turn: with several, one the lent thread does not run.
    for (std::size_t i = 1; i < contexts; ++i) (void)runtime.next_executor();
    asio::post(runtime.next_executor(), [&release] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(runtime.contexts_respond(100ms));
    release = true;
    EXPECT_TRUE(runtime.contexts_respond(10s));

    done = true;
    lent.join();
  }
}

TEST(Runtime, TheCheckAtStartResumesItsCallerOnceEveryContextWoke) {
  Runtime runtime;
  bool resumed = false;
  runtime.block_on([](Runtime& runtime, bool& resumed) -> asio::awaitable<void> {
    co_await runtime.require_contexts_wake(10s);
    resumed = true;
  }(runtime, resumed));
  EXPECT_TRUE(resumed);
}

TEST(Runtime, AHandlerThatThrowsEndsOnlyItsOwnWork) {
  for (const std::size_t contexts : CONTEXT_COUNTS) {
    SCOPED_TRACE(contexts);
    Runtime runtime(contexts);
    std::atomic<bool> done{false};
    std::thread lent([&] { runtime.block_on(run_until(done)); });
    // Several times to each context, the lent one among them.
    for (int i = 0; i < 64; ++i) asio::post(runtime.next_executor(), [] { throw std::bad_alloc(); });
    EXPECT_TRUE(runtime.contexts_respond(10s));
    done = true;
    lent.join();
  }
}

}  // namespace
}  // namespace morvane::hub
