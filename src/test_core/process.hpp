#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morvane::test_core {

/// A file opened by `lock`, closed when this is destroyed.
class LockedFile {
 public:
  struct Handle;
  explicit LockedFile(std::unique_ptr<Handle> handle) noexcept;
  LockedFile(LockedFile&&) noexcept;
  LockedFile& operator=(LockedFile&&) = delete;
  ~LockedFile();

 private:
  std::unique_ptr<Handle> handle_;
};

/// The arguments after the program name, as UTF-8 on Windows.
std::vector<std::string> arguments(int argc, char** argv);

/// The whole command line as the system passed it, where it has one (Windows); nullopt elsewhere.
std::optional<std::string> command_line();

/// This process's id.
unsigned long process_id();

/// The open file, or the error code; nullopt when the name cannot be a file name.
std::optional<std::variant<LockedFile, unsigned long>> open_for_writing(const std::string& name);

/// Moves this process into its parent's process group (POSIX); the error code when it cannot.
std::optional<unsigned long> join_parent_group();

/// The value of the environment variable `name`, if it is set.
std::optional<std::string> environment_value(const std::string& name);

/// Starts this executable again with the one argument `arg` and this process's standard error;
/// nothing waits for it. The error code when it could not be started.
std::optional<unsigned long> spawn_self(const std::string& arg);

}  // namespace morvane::test_core
