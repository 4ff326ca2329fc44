#pragma once

namespace morvane::platform {

/// Lowers the calling thread's scheduling priority while it lives, so that CPU-bound work yields
/// to the threads that serve requests. Does nothing where the old priority could not be restored.
class BackgroundPriority {
 public:
  BackgroundPriority() noexcept;
  BackgroundPriority(const BackgroundPriority&) = delete;
  BackgroundPriority& operator=(const BackgroundPriority&) = delete;
  ~BackgroundPriority();

 private:
  int previous_ = 0;
  bool lowered_ = false;
};

}  // namespace morvane::platform
