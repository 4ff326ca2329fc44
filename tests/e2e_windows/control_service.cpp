// Test tool for the Windows end-to-end suite: sends service controls and probes processes, since
// Wine's `sc control` and `sc interrogate` print nothing and `sc query` can show a dead service.
//
//   control_service control CODE    ControlService(CODE): "ok STATE" or "error N"
//   control_service stop-wait MS    stop control, then wait for the service process: "exit N" or "timeout"
//   control_service state           the service's current state as the service manager has it: "N"
//   control_service service-pid     the service's process id
//   control_service alive PID       "alive T" (T: its creation time) or "gone"
//   control_service kill PID T      TerminateProcess, only if the creation time is T: "ok", "gone" or "error
//   N"
// Wine reuses process ids at once, so a process is known by its id and its creation time.
// Every answer is one line on standard output; the exit status is 2 only for a broken call.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

constexpr wchar_t SERVICE_NAME[] = L"MorvaneHelperService";

/// An open handle to the service, or null after printing why.
SC_HANDLE open_service(DWORD access) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    std::printf("error %lu\n", ::GetLastError());
    return nullptr;
  }
  SC_HANDLE service = ::OpenServiceW(manager, SERVICE_NAME, access);
  if (service == nullptr) {
    std::printf("error %lu\n", ::GetLastError());
  }
  ::CloseServiceHandle(manager);
  return service;
}

DWORD service_pid(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
    return 0;
  }
  return status.dwProcessId;
}

int control(DWORD code) {
  SC_HANDLE service = open_service(SERVICE_ALL_ACCESS);
  if (service == nullptr) return 0;
  SERVICE_STATUS status{};
  if (::ControlService(service, code, &status)) {
    std::printf("ok %lu\n", status.dwCurrentState);
  } else {
    std::printf("error %lu\n", ::GetLastError());
  }
  ::CloseServiceHandle(service);
  return 0;
}

int stop_wait(DWORD timeout_ms) {
  SC_HANDLE service = open_service(SERVICE_ALL_ACCESS);
  if (service == nullptr) return 0;
  // Opened before the control, so the exit code can still be read after the process has ended.
  HANDLE process =
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, service_pid(service));
  if (process == nullptr) {
    std::printf("error %lu\n", ::GetLastError());
    ::CloseServiceHandle(service);
    return 0;
  }
  SERVICE_STATUS status{};
  // The handler ends the process without answering, so the call's own result says nothing.
  ::ControlService(service, SERVICE_CONTROL_STOP, &status);
  DWORD exit_code = 0;
  if (::WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process, &exit_code)) {
    std::printf("exit %lu\n", exit_code);
  } else {
    std::printf("timeout\n");
  }
  ::CloseHandle(process);
  ::CloseServiceHandle(service);
  return 0;
}

int print_state() {
  SC_HANDLE service = open_service(SERVICE_QUERY_STATUS);
  if (service == nullptr) return 0;
  SERVICE_STATUS status{};
  if (::QueryServiceStatus(service, &status)) {
    std::printf("%lu\n", status.dwCurrentState);
  } else {
    std::printf("error %lu\n", ::GetLastError());
  }
  ::CloseServiceHandle(service);
  return 0;
}

int print_service_pid() {
  SC_HANDLE service = open_service(SERVICE_QUERY_STATUS);
  if (service == nullptr) return 0;
  std::printf("%lu\n", service_pid(service));
  ::CloseServiceHandle(service);
  return 0;
}

/// The creation time of a running process other than this one, or 0.
ULONGLONG running_since(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT ||
      ::GetProcessId(process) == ::GetCurrentProcessId() ||
      !::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return 0;
  }
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

int alive(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  const ULONGLONG since = process == nullptr ? 0 : running_since(process);
  if (since == 0) {
    std::printf("gone\n");
  } else {
    std::printf("alive %llu\n", since);
  }
  if (process != nullptr) ::CloseHandle(process);
  return 0;
}

int kill(DWORD pid, ULONGLONG since) {
  HANDLE process =
      ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr || running_since(process) != since) {
    std::printf("gone\n");
  } else if (!::TerminateProcess(process, 1)) {
    std::printf("error %lu\n", ::GetLastError());
  } else {
    ::WaitForSingleObject(process, 10000);
    std::printf("ok\n");
  }
  if (process != nullptr) ::CloseHandle(process);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const auto number = [&](int i) { return static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 10)); };
  if (argc == 3 && std::wcscmp(argv[1], L"control") == 0) return control(number(2));
  if (argc == 3 && std::wcscmp(argv[1], L"stop-wait") == 0) return stop_wait(number(2));
  if (argc == 2 && std::wcscmp(argv[1], L"service-pid") == 0) return print_service_pid();
  if (argc == 2 && std::wcscmp(argv[1], L"state") == 0) return print_state();
  if (argc == 3 && std::wcscmp(argv[1], L"alive") == 0) return alive(number(2));
  if (argc == 4 && std::wcscmp(argv[1], L"kill") == 0) {
    return kill(number(2), std::wcstoull(argv[3], nullptr, 10));
  }
  std::fprintf(
      stderr,
      "usage: control_service control CODE | stop-wait MS | service-pid | state | alive PID | kill PID T\n");
  return 2;
}
