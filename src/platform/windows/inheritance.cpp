#include "platform/windows/inheritance.hpp"

namespace morvane::platform {

std::shared_mutex& inheritance_guard() {
  static std::shared_mutex guard;
  return guard;
}

}  // namespace morvane::platform
