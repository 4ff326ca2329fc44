#pragma once

#include <expected>
#include <string>

#include "platform/file.hpp"
#include "service/hub/supervisor/core_slot.hpp"

namespace morvane::hub {

/// Replaces the slot's core by `file` (opened from `path` and verified): when the file is unchanged
/// since it was opened, stops the running core, starts the file with `arg`, stores the new process
/// and starts its output reader. The caller holds the slot's lock and keeps `file` open.
std::expected<void, std::string> launch_core(CoreSlot& slot, const CoreSlot::Lock& held,
                                             platform::VerifiedFile& file, const std::string& path,
                                             const std::string& arg);

/// Terminates the core process held in the slot, if any, waits a bounded time for its end and
/// empties the slot (taking the slot's lock unless `held` is given); a core it could not end is
/// named on standard error (terminate_core). Always returns the empty text.
std::string stop_core(CoreSlot& slot);
void stop_core(CoreSlot& slot, const CoreSlot::Lock& held);

}  // namespace morvane::hub
