#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error_text.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/file_impl.hpp"
#include "platform/windows/inheritance.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/windows.hpp"

namespace morvane::platform {

namespace {

/// Text of a launch refused because `arg` (or `path`) holds a NUL character.
constexpr std::string_view NUL_IN_ARGUMENT_TEXT = "nul byte found in provided data";
/// Attempts at a fresh pipe name when another process already holds the one tried.
constexpr int PIPE_NAME_ATTEMPTS = 10;

std::atomic<unsigned long> next_pipe_number{0};

std::wstring unique_pipe_name() {
  return L"\\\\.\\pipe\\morvane-helper-stderr-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(next_pipe_number.fetch_add(1, std::memory_order_relaxed));
}

struct PipeEnds {
  UniqueFileHandle read;   // overlapped, not inheritable: stays with the service
  UniqueFileHandle write;  // synchronous, inheritable: for the core process
};

/// A byte-stream pipe with one instance; a named pipe because only those give overlapped reads.
std::expected<PipeEnds, DWORD> create_error_pipe() {
  DWORD error = ERROR_ACCESS_DENIED;
  for (int attempt = 0; attempt < PIPE_NAME_ATTEMPTS; ++attempt) {
    const std::wstring name = unique_pipe_name();
    // FILE_FLAG_FIRST_PIPE_INSTANCE: fails rather than joining a pipe somebody else created first.
    UniqueFileHandle read(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        static_cast<DWORD>(ERROR_PIPE_BUFFER_SIZE), static_cast<DWORD>(ERROR_PIPE_BUFFER_SIZE), 0, nullptr));
    if (!read) {
      error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
        continue;
      }
      return std::unexpected(error);
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueFileHandle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write) {
      return std::unexpected(::GetLastError());
    }
    return PipeEnds{std::move(read), std::move(write)};
  }
  return std::unexpected(error);
}

/// An inheritable copy of one of the service's standard handles; none when the service has none.
std::expected<std::optional<UniqueFileHandle>, DWORD> inheritable_standard_handle(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(::GetLastError());
  }
  return UniqueFileHandle(copy);
}

HANDLE handle_or_null(const std::optional<UniqueFileHandle>& handle) noexcept {
  return handle ? handle->get() : nullptr;
}

struct ReadCompletion {
  OVERLAPPED overlapped{};
  DWORD error = ERROR_SUCCESS;
  DWORD transferred = 0;
  bool done = false;
};

VOID CALLBACK record_read(DWORD error, DWORD transferred, LPOVERLAPPED overlapped) {
  ReadCompletion* completion = CONTAINING_RECORD(overlapped, ReadCompletion, overlapped);
  completion->error = error;
  completion->transferred = transferred;
  completion->done = true;
}

ErrorPipe::ReadResult classify_read(DWORD error, DWORD transferred) noexcept {
  if (error == ERROR_SUCCESS && transferred > 0) {
    return {ErrorPipe::ReadStatus::data, transferred};
  }
  if (error == ERROR_SUCCESS || error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) {
    return {ErrorPipe::ReadStatus::end_of_stream, 0};
  }
  return {ErrorPipe::ReadStatus::failed, 0};
}

}  // namespace

struct CoreProcess::Impl {
  UniqueHandle process;
  UniqueHandle thread;
  UniqueHandle job;  // holds the core and what it starts; closing it ends none of them
};

CoreProcess::CoreProcess(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
CoreProcess::CoreProcess(CoreProcess&&) noexcept = default;
CoreProcess& CoreProcess::operator=(CoreProcess&&) noexcept = default;
CoreProcess::~CoreProcess() = default;

CoreProcess::Termination CoreProcess::terminate(std::chrono::milliseconds limit) noexcept {
  if (!impl_ || !impl_->process) {
    return Termination::ended;
  }
  const Impl released = std::move(*impl_);  // released on every path out of here
  const HANDLE process = released.process.get();
  // The whole job, so that what the core started goes with it; when the job refuses, the core alone.
  const bool signalled = ::TerminateJobObject(released.job.get(), 1) || ::TerminateProcess(process, 1);
  if (!signalled) {
    // TerminateProcess also refuses a process that has ended by itself.
    return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0 ? Termination::ended
                                                              : Termination::not_signalled;
  }
  const DWORD wait_ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
  if (::WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0) {
    return Termination::still_running;
  }
  // The exit code is read only so that it is known to be final; nobody needs its value.
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process, &exit_code);
  return Termination::ended;
}

long CoreProcess::id() const noexcept {
  return impl_ && impl_->process ? static_cast<long>(::GetProcessId(impl_->process.get())) : 0;
}

struct ErrorPipe::Impl {
  UniqueFileHandle read_end;
};

ErrorPipe::ErrorPipe(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ErrorPipe::ErrorPipe(ErrorPipe&&) noexcept = default;
ErrorPipe& ErrorPipe::operator=(ErrorPipe&&) noexcept = default;
ErrorPipe::~ErrorPipe() = default;

ErrorPipe::ReadResult ErrorPipe::read(std::span<std::byte> buffer) noexcept {
  const DWORD size =
      static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  ReadCompletion completion;
  if (!::ReadFileEx(impl_->read_end.get(), buffer.data(), size, &completion.overlapped, record_read)) {
    return classify_read(::GetLastError(), 0);
  }
  // The completion routine runs as an APC during an alertable wait; other APCs may wake us first.
  while (!completion.done) {
    ::SleepEx(INFINITE, TRUE);
  }
  return classify_read(completion.error, completion.transferred);
}

std::expected<LaunchedCore, std::string> spawn_core(VerifiedFile& file, const std::string& path,
                                                    const std::string& arg) {
  if (arg.find('\0') != std::string::npos || path.find('\0') != std::string::npos) {
    return std::unexpected(std::string(NUL_IN_ARGUMENT_TEXT));
  }
  // The name of the very file hashed, which the caller keeps open: `path` would be resolved again,
  // through junctions and links that may point elsewhere by now.
  const std::expected<std::wstring, DWORD> application_name = final_path(file.impl().file);
  if (!application_name) {
    return std::unexpected(os_error_text(static_cast<int>(application_name.error())));
  }
  const std::expected<std::wstring, DWORD> wide_path = to_wide(path);
  if (!wide_path) {
    return std::unexpected(os_error_text(static_cast<int>(wide_path.error())));
  }
  const std::expected<std::wstring, DWORD> wide_arg = to_wide(arg);
  if (!wide_arg) {
    return std::unexpected(os_error_text(static_cast<int>(wide_arg.error())));
  }
  std::wstring command_line = build_command_line(*wide_path, *wide_arg);

  // Every handle made here is closed when this function returns, whatever the outcome.
  std::expected<std::optional<UniqueFileHandle>, DWORD> input = inheritable_standard_handle(STD_INPUT_HANDLE);
  if (!input) {
    return std::unexpected(os_error_text(static_cast<int>(input.error())));
  }
  std::expected<std::optional<UniqueFileHandle>, DWORD> output =
      inheritable_standard_handle(STD_OUTPUT_HANDLE);
  if (!output) {
    return std::unexpected(os_error_text(static_cast<int>(output.error())));
  }
  std::expected<PipeEnds, DWORD> error_pipe = create_error_pipe();
  if (!error_pipe) {
    return std::unexpected(os_error_text(static_cast<int>(error_pipe.error())));
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = handle_or_null(*input);
  startup.hStdOutput = handle_or_null(*output);
  startup.hStdError = error_pipe->write.get();
  // No kill-on-close limit: the service's own end leaves the core running.
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
  }
  PROCESS_INFORMATION created{};
  {
    const std::unique_lock no_accept(inheritance_guard());  // no accepted socket is half made now
    // Suspended until it is in the job, so that it cannot start anything outside it.
    if (!::CreateProcessW(application_name->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                          &created)) {
      // Taken before any handle is closed, since closing may change it.
      return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
    }
  }
  auto process = std::make_unique<CoreProcess::Impl>(UniqueHandle(created.hProcess),
                                                     UniqueHandle(created.hThread), std::move(job));
  if (!::AssignProcessToJobObject(process->job.get(), process->process.get()) ||
      ::ResumeThread(process->thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD error = ::GetLastError();
    // Nothing is left behind: the process has not run a single instruction of its own. Not in
    // the job, so only the process itself can be terminated; never waited on when that fails.
    if (::TerminateProcess(process->process.get(), 1)) {
      ::WaitForSingleObject(process->process.get(),
                            static_cast<DWORD>(std::chrono::milliseconds(TERMINATION_WAIT_LIMIT).count()));
    }
    return std::unexpected(os_error_text(static_cast<int>(error)));
  }
  return LaunchedCore{CoreProcess(std::move(process)),
                      ErrorPipe(std::make_unique<ErrorPipe::Impl>(std::move(error_pipe->read)))};
}

}  // namespace morvane::platform
