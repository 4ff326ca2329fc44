#pragma once

#include <string>

namespace morvane::platform {

/// The system's text for an OS error code, trailing whitespace removed, then " (os error N)".
std::string os_error_text(int code);

}  // namespace morvane::platform
