#include "platform/thread_priority.hpp"

#include "platform/windows/windows.hpp"

namespace morvane::platform {

BackgroundPriority::BackgroundPriority() noexcept {
  previous_ = ::GetThreadPriority(::GetCurrentThread());
  lowered_ = previous_ != THREAD_PRIORITY_ERROR_RETURN &&
             ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

BackgroundPriority::~BackgroundPriority() {
  if (lowered_) ::SetThreadPriority(::GetCurrentThread(), previous_);
}

}  // namespace morvane::platform
