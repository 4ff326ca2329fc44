#include "platform/posix/descriptor_limit.hpp"

namespace morvane::platform {

namespace {

/// Set once by raise_descriptor_limit before any other thread exists, only read afterwards.
std::optional<rlimit> inherited_limit;

}  // namespace

void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  // Refused, the service goes on with the limit it has: the pressure rule still drains.
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) inherited_limit = limit;
}

std::optional<rlimit> inherited_descriptor_limit() noexcept { return inherited_limit; }

}  // namespace morvane::platform
