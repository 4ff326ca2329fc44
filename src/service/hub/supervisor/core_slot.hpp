#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace morvane::hub {

/// The one place where the running core process is kept: empty or one record.
/// Lock order: this slot's lock may be held while the log ring's is taken, never the reverse.
class CoreSlot {
 public:
  /// Proof that the caller holds the slot's lock.
  using Lock = std::unique_lock<std::mutex>;

  /// Takes the slot's lock; blocks while a launch or a stop holds it.
  Lock lock();

  /// Takes the record out, leaving the slot empty.
  std::optional<platform::CoreProcess> take(const Lock& held);
  /// Stores a record in the empty slot.
  void put(const Lock& held, platform::CoreProcess process);
  /// The id of the process held, if any (for tests).
  std::optional<long> process_id(const Lock& held) const;

 private:
  std::mutex mutex_;
  std::optional<platform::CoreProcess> process_;
};

/// The process-wide core slot, created empty on first use.
CoreSlot& core_slot();

/// Replaces the slot's core by `file` (opened from `path` and verified): when the file is unchanged
/// since it was opened, stops the running core, starts the file with `arg`, stores the new process
/// and starts its output reader. The caller holds the slot's lock and keeps `file` open.
std::expected<void, std::string> launch_core(CoreSlot& slot, const CoreSlot::Lock& held,
                                             platform::VerifiedFile& file, const std::string& path,
                                             const std::string& arg);

/// Terminates the core process held in the slot, if any, waits for its end and empties the slot
/// (taking the slot's lock unless `held` is given). Always returns the empty text.
std::string stop_core(CoreSlot& slot);
void stop_core(CoreSlot& slot, const CoreSlot::Lock& held);

}  // namespace morvane::hub
