#pragma once

#include <string_view>

namespace morvane::http {

/// The current time in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"), recomputed once a second
/// per thread. The view stays valid on this thread until the next call.
std::string_view http_date_now();

}  // namespace morvane::http
