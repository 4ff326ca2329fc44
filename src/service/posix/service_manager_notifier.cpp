#include "service/posix/service_manager_notifier.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace morvane::service {

namespace {

/// Longer intervals are pinged as if they were this one: early pings do no harm, and the
/// arithmetic on deadlines stays far from overflow.
constexpr std::chrono::microseconds MAX_WATCHDOG_INTERVAL = std::chrono::hours(24);

/// A whole decimal number with nothing around it.
template <typename Number>
std::optional<Number> parse_decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* const end = text + std::strlen(text);
  Number value{};
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || text == end || *text == '-' || *text == '+') return std::nullopt;
  return value;
}

}  // namespace

std::expected<ServiceManagerNotifier, std::error_code> ServiceManagerNotifier::open(
    std::string_view socket_name) {
  const bool abstract = socket_name.starts_with('@');
  if (!abstract && !socket_name.starts_with('/')) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path keeps room for its terminator; an abstract name is exactly its bytes after a NUL.
  if (socket_name.size() + (abstract ? 0 : 1) > sizeof(address.sun_path)) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  if (abstract) address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());

  // Close-on-exec: a launched core must not speak for the service.
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(std::error_code(errno, std::system_category()));
  return ServiceManagerNotifier(std::move(socket), address, length);
}

ServiceManagerNotifier::ServiceManagerNotifier(platform::UniqueFd socket, const sockaddr_un& address,
                                               socklen_t length) noexcept
    : socket_(std::move(socket)), address_(address), address_length_(length) {}

std::error_code ServiceManagerNotifier::notify(std::string_view state) const noexcept {
  const ssize_t sent = ::sendto(socket_.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address_), address_length_);
  if (sent < 0) return {errno, std::system_category()};
  return {};
}

std::optional<std::chrono::microseconds> watchdog_interval(const char* usec, const char* pid, pid_t self) {
  const auto interval = parse_decimal<std::uint64_t>(usec);
  if (!interval || *interval == 0) return std::nullopt;
  if (pid != nullptr) {
    const auto target = parse_decimal<pid_t>(pid);
    if (!target || *target != self) return std::nullopt;
  }
  if (*interval > static_cast<std::uint64_t>(MAX_WATCHDOG_INTERVAL.count())) return MAX_WATCHDOG_INTERVAL;
  return std::chrono::microseconds(static_cast<std::int64_t>(*interval));
}

ServiceManagerEnvironment read_service_manager_environment() {
  ServiceManagerEnvironment environment;
  if (const char* socket = std::getenv("NOTIFY_SOCKET"); socket != nullptr && *socket != '\0') {
    environment.notify_socket = socket;
  }
  environment.watchdog_interval =
      watchdog_interval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  return environment;
}

}  // namespace morvane::service
