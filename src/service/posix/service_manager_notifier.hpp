#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/posix/unique_fd.hpp"

namespace morvane::service {

/// The service manager's notification socket: each state message (`READY=1`, `WATCHDOG=1`,
/// `STATUS=...`, newline-separated) goes as one datagram to the AF_UNIX socket NOTIFY_SOCKET names.
class ServiceManagerNotifier {
 public:
  /// A notifier for `socket_name`, an absolute path or, after '@', an abstract name; an error for
  /// any other form, a name too long for an AF_UNIX address, or a socket that cannot be made.
  static std::expected<ServiceManagerNotifier, std::error_code> open(std::string_view socket_name);

  /// Sends `state` as one datagram; the error, if it did not go.
  std::error_code notify(std::string_view state) const noexcept;

 private:
  ServiceManagerNotifier(platform::UniqueFd socket, const sockaddr_un& address, socklen_t length) noexcept;

  platform::UniqueFd socket_;
  sockaddr_un address_;
  socklen_t address_length_;
};

/// What the service manager asked of this process through its environment.
struct ServiceManagerEnvironment {
  /// NOTIFY_SOCKET: where to send state messages; none when not run by a service manager.
  std::optional<std::string> notify_socket;
  /// How often the service manager wants to hear that the service still serves; none: never.
  std::optional<std::chrono::microseconds> watchdog_interval;
};

/// The watchdog interval that WATCHDOG_USEC (`usec`) and WATCHDOG_PID (`pid`, either may be null)
/// ask of process `self`: none when the interval is unset, malformed or zero, or when WATCHDOG_PID
/// is set and names another process (one that inherited the variables).
std::optional<std::chrono::microseconds> watchdog_interval(const char* usec, const char* pid, pid_t self);

/// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID: the only environment the service reads.
ServiceManagerEnvironment read_service_manager_environment();

}  // namespace morvane::service
