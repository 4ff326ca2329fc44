#pragma once

namespace morvane::service {

/// Runs the service the way the platform hosts it; returns the process exit code.
int run_host();

}  // namespace morvane::service
