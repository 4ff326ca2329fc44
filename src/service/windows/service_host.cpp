#include "service/windows/service_host.hpp"

#include <asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <optional>
#include <string>

#include "platform/error_text.hpp"
#include "platform/windows/standard_error.hpp"
#include "platform/windows/wide.hpp"
#include "service/host.hpp"
#include "service/hub/control/control_api.hpp"

namespace morvane::service {

namespace {

/// SERVICE_NAME as the NUL-terminated UTF-16 string the SCM calls take.
std::wstring wide_service_name() {
  // An ASCII constant: the conversion cannot fail.
  return platform::to_wide(SERVICE_NAME).value();
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  const ControlResult result = control_result(control);
  if (result.exit_process) {
    // No stopped status and no clean-up: a running core process is left running on purpose.
    ::ExitProcess(0);
  }
  return result.code;
}

/// Registers the control handler, reports SERVICE_RUNNING once, then serves the control API.
asio::awaitable<std::expected<void, DWORD>> run_service(hub::Runtime& runtime) {
  const std::wstring name = wide_service_name();
  const SERVICE_STATUS_HANDLE status_handle =
      ::RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, nullptr);
  if (status_handle == nullptr) {
    co_return std::unexpected(::GetLastError());
  }
  SERVICE_STATUS running{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  if (!::SetServiceStatus(status_handle, &running)) {
    co_return std::unexpected(::GetLastError());
  }
  co_await hub::serve_control_api(runtime);
  co_return std::expected<void, DWORD>();
}

asio::awaitable<void> run_service_discarding_result(hub::Runtime& runtime) {
  // Nobody is told of a failed registration or status report: the SCM sees start-pending.
  [[maybe_unused]] const std::expected<void, DWORD> result = co_await run_service(runtime);
}

void WINAPI service_main(DWORD, LPWSTR*) {
  std::optional<hub::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (...) {
    return;  // no runtime, nothing to report it with
  }
  runtime->block_on(run_service_discarding_result(*runtime));
}

}  // namespace

ControlResult control_result(DWORD control) noexcept {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return {true, NO_ERROR};
    case SERVICE_CONTROL_INTERROGATE:
      return {false, NO_ERROR};
    default:
      return {false, ERROR_CALL_NOT_IMPLEMENTED};
  }
}

// The service manager passes its parameters to service_main, not here: arguments are ignored.
int run_host(std::span<char* const>) {
  std::wstring name = wide_service_name();
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) {
    return 0;
  }
  const DWORD error = ::GetLastError();
  platform::write_standard_error("Error: StartServiceCtrlDispatcherW failed: " +
                                 platform::os_error_text(static_cast<int>(error)) + "\n");
  return 1;
}

}  // namespace morvane::service
