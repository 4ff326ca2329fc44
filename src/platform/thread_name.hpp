#pragma once

namespace morvane::platform {

/// Names the calling thread for tools that list a process's threads; `name` is at most 15
/// characters. Nothing depends on it, so a refusal is ignored.
void name_current_thread(const char* name) noexcept;

}  // namespace morvane::platform
