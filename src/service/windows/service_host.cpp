#include "service/windows/service_host.hpp"

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_text.hpp"
#include "platform/fatal_error.hpp"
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

/// Where run_service leaves the status handle for the stop action; null until registered.
using StatusHandleSlot = std::atomic<SERVICE_STATUS_HANDLE>;

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  const ControlResult result = control_result(control);
  if (result.exit_process) {
    // The service manager counts a service process that ends without reporting SERVICE_STOPPED as
    // failed, and its recovery would start the service again a second later: so that first, and
    // nothing else. No clean-up: a running core process is left running on purpose.
    if (const SERVICE_STATUS_HANDLE handle = static_cast<StatusHandleSlot*>(context)->load()) {
      SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, NO_ERROR, 0, 0, 0};
      // A failed report changes nothing here: the process ends either way.
      ::SetServiceStatus(handle, &stopped);
    }
    ::ExitProcess(0);
  }
  return result.code;
}

/// Ends the process through the fatal-error path, with why serving ended.
[[noreturn]] void serving_ended(std::string_view reason) noexcept {
  try {
    platform::fatal_error("error serving on 127.0.0.1:47890: " + std::string(reason));
  } catch (...) {
    platform::fatal_error(reason);  // no memory for the whole line
  }
}

/// Serves the control API; when serving ends, for whatever reason, ends the process as a fatal
/// error does. The service manager's recovery acts only on a process that ended: one that lived on
/// after its listener was gone would answer nobody and never be restarted.
asio::awaitable<void> serve_or_fail(hub::Runtime& runtime) {
  try {
    co_await hub::serve_control_api(runtime);
  } catch (const std::exception& error) {
    serving_ended(error.what());
  } catch (...) {
    serving_ended("an unknown exception");
  }
  serving_ended("the accept loop ended");
}

/// Registers the control handler, reports SERVICE_RUNNING once, then serves the control API.
asio::awaitable<std::expected<void, DWORD>> run_service(hub::Runtime& runtime) {
  const std::wstring name = wide_service_name();
  // Lives as long as the process: the handler may run after service_main returned.
  static StatusHandleSlot status_slot{nullptr};
  const SERVICE_STATUS_HANDLE status_handle =
      ::RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, &status_slot);
  if (status_handle == nullptr) {
    co_return std::unexpected(::GetLastError());
  }
  status_slot.store(status_handle);
  SERVICE_STATUS running{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  if (!::SetServiceStatus(status_handle, &running)) {
    co_return std::unexpected(::GetLastError());
  }
  co_await serve_or_fail(runtime);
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
