#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace morvane::platform {

namespace {

/// Nice value of hashing threads: the lowest, so request threads always come first; the
/// scheduler still gives them the cores whenever requests leave them idle.
constexpr int BACKGROUND_NICE = 19;

}  // namespace

BackgroundPriority::BackgroundPriority() noexcept {
  // Linux keeps a nice value per thread; raising it back later needs privilege or RLIMIT_NICE room,
  // and a thread left lowered would pass its priority on to the core it launches.
  const id_t thread = static_cast<id_t>(::gettid());
  errno = 0;
  previous_ = ::getpriority(PRIO_PROCESS, thread);
  if (errno != 0) return;
  rlimit limit{};
  const bool can_restore = ::geteuid() == 0 || (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
                                                20 - static_cast<long>(limit.rlim_cur) <= previous_);
  lowered_ = can_restore && ::setpriority(PRIO_PROCESS, thread, BACKGROUND_NICE) == 0;
}

BackgroundPriority::~BackgroundPriority() {
  if (lowered_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), previous_);
}

}  // namespace morvane::platform
