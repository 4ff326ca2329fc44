#include "platform/readiness.hpp"

namespace morvane::platform {

// Asio's waits here re-arm no edge-triggered registration, so none can be lost: nothing to ask.
bool readable_now(asio::ip::tcp::socket::native_handle_type) noexcept { return false; }

}  // namespace morvane::platform
