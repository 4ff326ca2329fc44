#include "http/http_date.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace morvane::http {

namespace {

constexpr std::array<const char*, 7> WEEKDAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t IMF_FIXDATE_LENGTH = 29;
/// Room for the longest text the format can give for any clock value, so nothing is ever cut.
constexpr std::size_t DATE_BUFFER_SIZE = 128;

}  // namespace

std::string_view http_date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, DATE_BUFFER_SIZE> text{};

  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second) {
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
                  WEEKDAYS[static_cast<std::size_t>(weekday)], day,
                  MONTHS[static_cast<std::size_t>(month - 1)], year, seconds_of_day / 3600,
                  seconds_of_day / 60 % 60, seconds_of_day % 60);
    cached_second = now;
  }
  return {text.data(), IMF_FIXDATE_LENGTH};
}

}  // namespace morvane::http
