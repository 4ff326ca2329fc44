#include "test_core/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace morvane::test_core {

struct LockedFile::Handle {
  explicit Handle(int fd) noexcept : fd(fd) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::close(fd); }

  int fd;
};

LockedFile::LockedFile(std::unique_ptr<Handle> handle) noexcept : handle_(std::move(handle)) {}
LockedFile::LockedFile(LockedFile&&) noexcept = default;
LockedFile::~LockedFile() = default;

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::optional<std::string> command_line() { return std::nullopt; }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

std::optional<std::variant<LockedFile, unsigned long>> open_for_writing(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const int fd = ::open(name.c_str(), O_WRONLY);
  if (fd < 0) {
    return static_cast<unsigned long>(errno);
  }
  return LockedFile(std::make_unique<LockedFile::Handle>(fd));
}

std::optional<unsigned long> join_parent_group() {
  if (::setpgid(0, ::getpgid(::getppid())) != 0) {
    return static_cast<unsigned long>(errno);
  }
  return std::nullopt;
}

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<unsigned long> spawn_self(const std::string& arg) {
  char name[] = "morvane-test-core";
  char* const argv[] = {name, const_cast<char*>(arg.c_str()), nullptr};
  pid_t child = 0;
  const int error = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
  if (error != 0) {
    return static_cast<unsigned long>(error);
  }
  return std::nullopt;
}

}  // namespace morvane::test_core
