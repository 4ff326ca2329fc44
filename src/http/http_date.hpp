#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace morvane::http {

/// Length of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
inline constexpr std::size_t HTTP_DATE_LENGTH = 29;

/// The time at `now`, a reading of the steady clock, in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37
/// GMT"). The wall clock is read once a second per thread, when `now` passes the next second; the
/// view stays valid on this thread until the next call.
std::string_view http_date_at(std::chrono::steady_clock::time_point now);

/// The current time in IMF-fixdate form, as `http_date_at` of a reading taken now.
std::string_view http_date_now();

}  // namespace morvane::http
