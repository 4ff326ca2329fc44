#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/file.hpp"

namespace morvane::platform {

/// A launched core process. Owns what identifies it (POSIX: the unreaped pid, which is also its
/// process group's id; Windows: the process and primary-thread handles and its job object).
class CoreProcess {
 public:
  CoreProcess(CoreProcess&&) noexcept;
  CoreProcess& operator=(CoreProcess&&) noexcept;
  /// Releases the process without terminating it.
  ~CoreProcess();

  /// Kills the process and every process it started that stayed with it (Windows: its job object,
  /// exit code 1; POSIX: its process group, SIGKILL), waits for the process's end and releases it.
  /// Failures are ignored: the process may have ended already.
  void terminate_and_wait() noexcept;

  /// The OS process id, for tests and diagnostics.
  long id() const noexcept;

  struct Impl;
  explicit CoreProcess(std::unique_ptr<Impl> impl) noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The service's read end of a core process's standard-error pipe.
class ErrorPipe {
 public:
  enum class ReadStatus { data, end_of_stream, failed };
  struct ReadResult {
    ReadStatus status;
    std::size_t size;
  };

  ErrorPipe(ErrorPipe&&) noexcept;
  ErrorPipe& operator=(ErrorPipe&&) noexcept;
  ~ErrorPipe();

  /// Blocks until bytes arrive, every writer has closed the pipe, or reading fails.
  ReadResult read(std::span<std::byte> buffer) noexcept;

  struct Impl;
  explicit ErrorPipe(std::unique_ptr<Impl> impl) noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

/// A process just created, with the read end of its standard-error pipe.
struct LaunchedCore {
  CoreProcess process;
  ErrorPipe error_pipe;
};

/// Size of the standard-error pipe's buffer.
inline constexpr std::size_t ERROR_PIPE_BUFFER_SIZE = 64 * 1024;

/// Starts exactly the opened `file` as a process whose only argument is `arg`, with `path`
/// as its program name. Standard input and output are the service's own; standard error is
/// a new pipe. No other handle of the service is inherited. `arg` holds no NUL character.
/// On failure, the error text for the client (os_error_text form for an OS error).
std::expected<LaunchedCore, std::string> spawn_core(VerifiedFile& file, const std::string& path,
                                                    const std::string& arg);

}  // namespace morvane::platform
