#pragma once

#include <string_view>

#include "platform/windows/windows.hpp"

namespace morvane::service {

/// The name under which the service is installed with the SCM.
inline constexpr std::string_view SERVICE_NAME = "MorvaneHelperService";

/// How the control handler answers one control code.
struct ControlResult {
  bool exit_process;  // the stop control: end the process with exit code 0 at once
  DWORD code;         // otherwise, what the handler returns to the SCM
};

/// The control handler's answer to `control`; the other handler parameters never matter.
ControlResult control_result(DWORD control) noexcept;

}  // namespace morvane::service
