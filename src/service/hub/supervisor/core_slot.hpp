#pragma once

#include <functional>
#include <mutex>
#include <optional>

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
  /// Without waiting: the id of the process held (inner nullopt: none), or nullopt while a launch
  /// or a stop holds the lock (for the service manager's status line).
  std::optional<std::optional<long>> process_id_if_free();
  /// Sets what is called after each put and take, with the slot's lock held; once, before any
  /// request is served (for the service manager's status line).
  void set_change_hook(std::function<void()> changed);

 private:
  std::mutex mutex_;
  std::optional<platform::CoreProcess> process_;
  std::function<void()> changed_;
};

/// The process-wide core slot, created empty on first use.
CoreSlot& core_slot();

}  // namespace morvane::hub
