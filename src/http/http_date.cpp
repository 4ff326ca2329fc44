#include "http/http_date.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace morvane::http {

namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

constexpr std::array<const char*, 7> WEEKDAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
/// Room for the longest text the format can give for any clock value, so nothing is ever cut.
constexpr std::size_t DATE_BUFFER_SIZE = 128;

/// Writes the IMF-fixdate of `now` (seconds since the epoch) into `text`.
void format_date(std::time_t now, std::array<char, DATE_BUFFER_SIZE>& text) {
  // Civil date from days since the epoch (proleptic Gregorian), so no locale or tz state is touched.
  const long long days = now / 86400 - (now % 86400 < 0 ? 1 : 0);
  const long long seconds_of_day = now - days * 86400;  // 0 .. 86399
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const long long weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  std::snprintf(text.data(), text.size(), "%s, %02lld %s %04lld %02lld:%02lld:%02lld GMT",
                WEEKDAYS[static_cast<std::size_t>(weekday)], day, MONTHS[static_cast<std::size_t>(month - 1)],
                year, seconds_of_day / 3600, seconds_of_day / 60 % 60, seconds_of_day % 60);
}

/// One thread's date text and the span of steady readings it holds for.
struct DateCache {
  SteadyClock::time_point from = SteadyClock::time_point::max();  // nothing cached yet
  SteadyClock::time_point until = SteadyClock::time_point::min();
  std::array<char, DATE_BUFFER_SIZE> text{};

  /// Reads the wall clock and formats its second, which lasts until `now` plus the rest of it.
  void refresh(SteadyClock::time_point now) {
    const WallClock::time_point wall = WallClock::now();
    const auto second = std::chrono::floor<std::chrono::seconds>(wall);
    format_date(WallClock::to_time_t(second), text);
    from = now;
    until = now + std::chrono::duration_cast<SteadyClock::duration>(second + std::chrono::seconds(1) - wall);
  }
};

}  // namespace

std::string_view http_date_at(SteadyClock::time_point now) {
  thread_local DateCache cache;
  // A reading from before the cached span (taken earlier, used late) is refreshed too.
  if (now < cache.from || now >= cache.until) cache.refresh(now);
  return {cache.text.data(), HTTP_DATE_LENGTH};
}

std::string_view http_date_now() { return http_date_at(SteadyClock::now()); }

}  // namespace morvane::http
