#pragma once

#include <sys/resource.h>

#include <optional>

namespace morvane::platform {

/// Raises the soft limit on open descriptors to the hard limit, so that many connections can be
/// held before the service has to drain idle ones. Call once, before any thread starts.
void raise_descriptor_limit() noexcept;

/// The descriptor limit that the process started with, when raise_descriptor_limit changed it: a
/// launched core gets it back, as it would have without the service's need.
std::optional<rlimit> inherited_descriptor_limit() noexcept;

}  // namespace morvane::platform
