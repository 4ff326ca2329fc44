#pragma once

#include <shared_mutex>

namespace morvane::platform {

/// Held shared while an inheritable handle exists that must not reach a launched process, and
/// exclusively around CreateProcessW (which inherits every inheritable handle of the service).
std::shared_mutex& inheritance_guard();

}  // namespace morvane::platform
