#pragma once

#include <cstddef>
#include <functional>

namespace morvane::platform {

/// Runs `body` on a new detached thread whose stack reservation is `stack_size` bytes.
/// False when no thread could be created; `body` is then destroyed without running.
bool start_detached_thread(std::size_t stack_size, std::move_only_function<void()> body) noexcept;

}  // namespace morvane::platform
