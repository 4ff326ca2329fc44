#include "service/posix/service_manager_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/posix/notify_receiver.hpp"
#include "support/posix/scratch_dir.hpp"

namespace morvane::service {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds WATCHDOG = 40ms;
/// Long enough for several pings to be due.
constexpr std::chrono::milliseconds QUIET_SPAN = 300ms;
constexpr std::chrono::milliseconds DEADLINE = 10s;

/// A link to a receiver in a scratch directory, with probes the test sets.
class ServiceManagerLinkTest : public testing::Test {
 protected:
  ServiceManagerLinkTest() {
    ServiceManagerLink::Probes probes{[this](std::chrono::milliseconds) { return contexts_respond_.load(); },
                                      [this] {
                                        const std::lock_guard lock(core_mutex_);
                                        ++core_asked_;
                                        return core_;
                                      }};
    link_.emplace(ServiceManagerNotifier::open(socket_).value(), WATCHDOG, std::move(probes));
    hooks_ = link_->serving_hooks();
  }

  ~ServiceManagerLinkTest() override {
    beating_ = false;
    if (beater_.joinable()) beater_.join();
  }

  /// Advances the heartbeat from now on, as a live accept loop does.
  void beat() {
    beater_ = std::thread([this] {
      while (beating_) {
        hooks_.heartbeat->fetch_add(1);
        std::this_thread::sleep_for(2ms);
      }
    });
  }

  /// Sets what the slot holds; `told`: as the slot does, the link is told of the change.
  void set_core(std::optional<std::optional<long>> core, bool told = true) {
    {
      const std::lock_guard lock(core_mutex_);
      core_ = core;
    }
    if (told) link_->core_changed();
  }

  int core_asked() {
    const std::lock_guard lock(core_mutex_);
    return core_asked_;
  }

  /// The next datagram that is not `skipped`, within DEADLINE.
  std::optional<std::string> next_other_than(const std::string& skipped) {
    for (const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
         std::chrono::steady_clock::now() < deadline;) {
      auto message = receiver_.receive(DEADLINE);
      if (message != skipped) return message;
    }
    return std::nullopt;
  }

  /// Whether a WATCHDOG=1 arrives within `span`.
  bool pinged_within(std::chrono::milliseconds span) {
    for (const auto deadline = std::chrono::steady_clock::now() + span;
         std::chrono::steady_clock::now() < deadline;) {
      if (receiver_.receive(10ms) == "WATCHDOG=1") return true;
    }
    return false;
  }

  test::ScratchDir dir_{"morvane-link"};
  std::string socket_ = (dir_ / "notify").string();
  test::NotifyReceiver receiver_{socket_};
  std::atomic<bool> contexts_respond_{true};
  std::mutex core_mutex_;
  std::optional<std::optional<long>> core_ = std::optional<long>();
  int core_asked_ = 0;  // guarded by core_mutex_
  std::atomic<bool> beating_{true};
  std::thread beater_;
  std::optional<ServiceManagerLink> link_;
  hub::ServingHooks hooks_;
};

TEST_F(ServiceManagerLinkTest, SaysReadyWithTheStatusOnlyOnceTheListenerIsBound) {
  EXPECT_EQ(receiver_.receive(QUIET_SPAN), std::nullopt);
  hooks_.on_listening();
  EXPECT_EQ(receiver_.receive(DEADLINE), "READY=1\nSTATUS=Serving on 127.0.0.1:47890; core: none");
}

TEST_F(ServiceManagerLinkTest, AsksTheIdleAcceptLoopToGoRoundMoreThanOnceBetweenTwoPings) {
  ASSERT_NE(hooks_.heartbeat, nullptr);
  EXPECT_GT(hooks_.heartbeat_interval, 0ms);
  EXPECT_LE(hooks_.heartbeat_interval * 2, WATCHDOG / 2);
}

TEST(ServiceManagerLink, WithoutAWatchdogAsksForNoHeartbeat) {
  const test::ScratchDir dir("morvane-link");
  const test::NotifyReceiver receiver((dir / "notify").string());
  ServiceManagerLink link(
      ServiceManagerNotifier::open((dir / "notify").string()).value(), std::nullopt,
      {[](std::chrono::milliseconds) { return true; }, [] { return std::optional<std::optional<long>>(); }});
  const hub::ServingHooks hooks = link.serving_hooks();
  EXPECT_EQ(hooks.heartbeat, nullptr);
  EXPECT_EQ(hooks.heartbeat_interval, 0ms);
  hooks.on_listening();
  EXPECT_EQ(receiver.receive(DEADLINE), "READY=1\nSTATUS=Serving on 127.0.0.1:47890; core: none");
  EXPECT_EQ(receiver.receive(QUIET_SPAN), std::nullopt);
}

TEST_F(ServiceManagerLinkTest, PingsOnlyWhileTheAcceptLoopGoesRoundAndEveryContextResponds) {
  hooks_.on_listening();
  ASSERT_TRUE(receiver_.receive(DEADLINE).has_value());
  EXPECT_FALSE(pinged_within(QUIET_SPAN)) << "the heartbeat stood still";

  beat();
  EXPECT_TRUE(pinged_within(DEADLINE));
  contexts_respond_ = false;
  pinged_within(std::chrono::duration_cast<std::chrono::milliseconds>(WATCHDOG));  // one under way may come
  EXPECT_FALSE(pinged_within(QUIET_SPAN)) << "a context did not respond";

  contexts_respond_ = true;
  EXPECT_TRUE(pinged_within(DEADLINE));
}

TEST_F(ServiceManagerLinkTest, TellsTheCoreOfTheSlotOnceTheSlotIsFree) {
  hooks_.on_listening();
  ASSERT_TRUE(receiver_.receive(DEADLINE).has_value());
  set_core(std::optional<long>(4242));
  EXPECT_EQ(next_other_than("WATCHDOG=1"), "STATUS=Serving on 127.0.0.1:47890; core: pid 4242");
  set_core(std::nullopt);  // busy: nothing new is known
  EXPECT_FALSE(receiver_.receive(1500ms).has_value());
  // Emptied while busy, as a stop does: the link asks again until the slot is free.
  set_core(std::optional<long>(), false);
  EXPECT_EQ(next_other_than("WATCHDOG=1"), "STATUS=Serving on 127.0.0.1:47890; core: none");
}

TEST_F(ServiceManagerLinkTest, AsksTheSlotOnlyAfterItChanged) {
  hooks_.on_listening();
  ASSERT_TRUE(receiver_.receive(DEADLINE).has_value());
  const int asked = core_asked();
  // Longer than the link's pause between two questions to a busy slot: an idle link asks nothing.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(core_asked(), asked);
  set_core(std::optional<long>(7));
  EXPECT_EQ(next_other_than("WATCHDOG=1"), "STATUS=Serving on 127.0.0.1:47890; core: pid 7");
  EXPECT_EQ(core_asked(), asked + 1);
}

}  // namespace
}  // namespace morvane::service
