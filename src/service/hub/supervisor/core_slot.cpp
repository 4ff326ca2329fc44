#include "service/hub/supervisor/core_slot.hpp"

#include <utility>

#include "service/hub/supervisor/core_termination.hpp"

namespace morvane::hub {

CoreSlot::Lock CoreSlot::lock() { return Lock(mutex_); }

std::optional<platform::CoreProcess> CoreSlot::take(const Lock&) {
  auto taken = std::exchange(process_, std::nullopt);
  if (changed_) changed_();
  return taken;
}

void CoreSlot::put(const Lock&, platform::CoreProcess process) {
  // Launches stop the slot's core under the same lock, so it is empty here; a record displaced
  // anyway is terminated rather than left running outside the slot.
  if (process_) {
    terminate_core(*process_);
  }
  process_.emplace(std::move(process));
  if (changed_) changed_();
}

void CoreSlot::set_change_hook(std::function<void()> changed) { changed_ = std::move(changed); }

std::optional<long> CoreSlot::process_id(const Lock&) const {
  if (!process_) {
    return std::nullopt;
  }
  return process_->id();
}

std::optional<std::optional<long>> CoreSlot::process_id_if_free() {
  const Lock held(mutex_, std::try_to_lock);
  if (!held.owns_lock()) {
    return std::nullopt;
  }
  return process_id(held);
}

CoreSlot& core_slot() {
  // Never destroyed: a request may still be using it while the process exits.
  static CoreSlot* const slot = new CoreSlot();
  return *slot;
}

}  // namespace morvane::hub
