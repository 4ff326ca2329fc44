#include "service/posix/service_manager_notifier.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/posix/notify_receiver.hpp"
#include "support/posix/scratch_dir.hpp"

namespace morvane::service {
namespace {

using namespace std::chrono_literals;

TEST(ServiceManagerNotifier, SendsEachStateAsOneDatagramToAPathOrAnAbstractName) {
  const test::ScratchDir dir("morvane-notify");
  const std::string names[] = {(dir / "notify").string(), "@morvane-notify-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const test::NotifyReceiver receiver(name);
    auto notifier = ServiceManagerNotifier::open(name);
    ASSERT_TRUE(notifier.has_value()) << notifier.error().message();
    EXPECT_FALSE(notifier->notify("READY=1\nSTATUS=up"));
    EXPECT_FALSE(notifier->notify("WATCHDOG=1"));
    EXPECT_EQ(receiver.receive(5s), "READY=1\nSTATUS=up");
    EXPECT_EQ(receiver.receive(5s), "WATCHDOG=1");
  }
}

TEST(ServiceManagerNotifier, RefusesNamesThatAreNeitherAbsolutePathsNorAbstract) {
  const std::string names[] = {"", "run/notify", "vsock:2:1234", "/" + std::string(200, 'x')};
  for (const std::string& name : names) {
    EXPECT_FALSE(ServiceManagerNotifier::open(name).has_value()) << name;
  }
}

TEST(ServiceManagerNotifier, ReportsASocketThatNobodyListensOn) {
  const test::ScratchDir dir("morvane-notify");
  auto notifier = ServiceManagerNotifier::open((dir / "gone").string());
  ASSERT_TRUE(notifier.has_value());
  EXPECT_TRUE(notifier->notify("READY=1"));
}

TEST(WatchdogInterval, IsWhatWatchdogUsecSaysForTheProcessThatWatchdogPidNames) {
  const pid_t self = 4242;
  const struct {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> expected;
  } cases[] = {
      {"400000", nullptr, 400ms},
      {"180000000", "4242", 180s},
      {"400000", "4243", std::nullopt},  // inherited by another process
      {"400000", "", std::nullopt},
      {"400000", "42x", std::nullopt},
      {nullptr, "4242", std::nullopt},
      {"0", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"+5", nullptr, std::nullopt},
      {" 400000", nullptr, std::nullopt},
      {"400000us", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},  // past 64 bits
      {"18446744073709551615", nullptr, std::chrono::hours(24)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdog_interval(c.usec, c.pid, self), c.expected)
        << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
  }
}

}  // namespace
}  // namespace morvane::service
