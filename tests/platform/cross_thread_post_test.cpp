#include "platform/cross_thread_post.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace morvane::platform {
namespace {

constexpr std::size_t POSTING_THREADS = 4;
constexpr std::size_t POSTS_PER_THREAD = 500;

// Once every post has run, nothing is left armed: the context has nothing to do and stops, where a
// timer still armed would keep it, and an idle service, waking.
TEST(CrossThreadPost, PostsFromOtherThreadsRunAndLeaveTheContextNothingToDo) {
  asio::io_context context(1);
  std::atomic<std::size_t> ran{0};
  std::vector<std::thread> posting;
  for (std::size_t t = 0; t < POSTING_THREADS; ++t) {
    posting.emplace_back([&context, &ran, t] {
      // On a strand every other thread: the guard serves the strand's context the same.
      const asio::any_io_executor executor = t % 2 == 0 ? asio::any_io_executor(context.get_executor())
                                                        : asio::any_io_executor(asio::make_strand(context));
      for (std::size_t i = 0; i < POSTS_PER_THREAD; ++i) post_across_threads(executor, [&ran] { ++ran; });
    });
  }
  for (auto& thread : posting) thread.join();
  context.poll();
  EXPECT_EQ(ran, POSTING_THREADS * POSTS_PER_THREAD);
  EXPECT_TRUE(context.stopped()) << "the context was left with work: its timer is still armed";
}

// A post its context never runs (the context went first) is dropped: its handler's captures go,
// and the count it held does not touch a context that is gone.
TEST(CrossThreadPost, APostDroppedWithItsContextReleasesWhatItHeld) {
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  {
    asio::io_context context(1);
    std::thread([&] {
      post_across_threads(context.get_executor(), [captured, &ran] { ran = true; });
    }).join();
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace morvane::platform
