#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace morvane::http {
namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

/// The IMF-fixdate of a wall-clock time, by the C library.
std::string formatted(WallClock::time_point wall) {
  const std::time_t seconds = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(wall));
  const std::tm* parts = std::gmtime(&seconds);  // the tests' thread alone uses it
  std::array<char, 64> text{};
  const std::size_t size = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", parts);
  return std::string(text.data(), size);
}

TEST(HttpDate, FollowsTheWallClockAcrossSecondsFromSteadyReadings) {
  // Over more than a second, every date is the wall clock's second just before or after the reading,
  // so the text neither lags behind a second that began nor runs ahead of it.
  const auto end = SteadyClock::now() + std::chrono::milliseconds(1200);
  std::size_t changes = 0;
  std::string last;
  while (SteadyClock::now() < end) {
    const auto before = WallClock::now();
    const std::string date(http_date_at(SteadyClock::now()));
    const auto after = WallClock::now();
    ASSERT_EQ(date.size(), HTTP_DATE_LENGTH);
    ASSERT_TRUE(date == formatted(before) || date == formatted(after)) << date;
    if (!last.empty() && date != last) ++changes;
    last = date;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(changes, 1u);
}

TEST(HttpDate, AReadingFromBeforeTheCachedSecondGetsTheCurrentDate) {
  (void)http_date_at(SteadyClock::now());
  const auto before = WallClock::now();
  const std::string late(http_date_at(SteadyClock::now() - std::chrono::seconds(5)));
  const std::string now(http_date_now());
  const auto after = WallClock::now();
  EXPECT_TRUE(late == formatted(before) || late == formatted(after)) << late;
  EXPECT_TRUE(now == formatted(before) || now == formatted(after)) << now;
}

}  // namespace
}  // namespace morvane::http
