#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace morvane::test {

/// How long a test waits for something that should happen at once.
inline constexpr std::chrono::seconds PROMPT_DEADLINE{10};

/// Polls `condition` until it holds (true) or PROMPT_DEADLINE has passed (false).
inline bool eventually(const std::function<bool()>& condition) {
  constexpr std::chrono::milliseconds poll_interval{1};
  for (const auto deadline = std::chrono::steady_clock::now() + PROMPT_DEADLINE; !condition();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll_interval);
  }
  return true;
}

}  // namespace morvane::test
