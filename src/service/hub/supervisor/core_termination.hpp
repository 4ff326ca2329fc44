#pragma once

#include "platform/process.hpp"

namespace morvane::hub {

/// Ends `process` as a stop does: kills it, waits a bounded time for its end and releases it.
/// A process that could not be signalled, or that outlived the wait, is named in one line on
/// standard error; nothing else reports it, and the caller goes on as after any stop.
void terminate_core(platform::CoreProcess& process) noexcept;

}  // namespace morvane::hub
