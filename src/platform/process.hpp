#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/file.hpp"

namespace morvane::platform {

/// Longest wait for a killed core's end: a process in uninterruptible sleep dies only once its I/O
/// ends, and a stop must not wait for that.
inline constexpr std::chrono::seconds TERMINATION_WAIT_LIMIT{5};

/// A launched core process. Owns what identifies it (POSIX: the unreaped pid, which is also its
/// process group's id; Windows: the process and primary-thread handles and its job object).
class CoreProcess {
 public:
  CoreProcess(CoreProcess&&) noexcept;
  CoreProcess& operator=(CoreProcess&&) noexcept;
  /// Releases the process without terminating it.
  ~CoreProcess();

  /// What a termination achieved.
  enum class Termination {
    ended,          ///< the process has ended (perhaps by itself before) and is released
    not_signalled,  ///< no kill could be delivered: the process was released still running
    still_running,  ///< killed, but not ended within the limit: released still running
  };

  /// Kills the process and every process it started that stayed with it (Windows: its job object,
  /// else the process alone, exit code 1; POSIX: the process group it was given at launch and the
  /// process itself, SIGKILL), waits at most `limit` for the process's end, and releases it in every
  /// case. Never waits when no kill was delivered. On POSIX a process released before its end is
  /// reaped once it ends, so it leaves no zombie. Later calls have nothing to do.
  Termination terminate(std::chrono::milliseconds limit = TERMINATION_WAIT_LIMIT) noexcept;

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
