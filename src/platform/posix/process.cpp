#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/detached_thread.hpp"
#include "platform/error_text.hpp"
#include "platform/posix/descriptor_limit.hpp"
#include "platform/posix/file_impl.hpp"
#include "platform/posix/unique_fd.hpp"

namespace morvane::platform {

namespace {

/// Pause between two looks at the processes released before their end.
constexpr std::chrono::milliseconds ORPHAN_POLL_INTERVAL{200};
/// Pause between two looks at a killed process when no pidfd can tell its end.
constexpr std::chrono::milliseconds EXIT_POLL_INTERVAL{2};
/// Stack of the thread that reaps released processes; it only polls and waits.
constexpr std::size_t REAPER_STACK_SIZE = 256 * 1024;

/// Reaps `pid` if it has ended, without blocking: true once it is reaped (or is no child of ours).
bool try_reap(pid_t pid) noexcept {
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) return true;
    if (result == 0) return false;
    if (errno != EINTR) return errno == ECHILD;  // any other refusal: asked again later
  }
}

/// Waits at most `limit` for the child `pid` to end and reaps it; false when it still runs.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Readable once the process has ended; without one (no descriptor to spare), a short poll.
  const UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    if (try_reap(pid)) return true;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{exit_watch.get(), POLLIN, 0};
    if (!exit_watch || (::poll(&watch, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
      std::this_thread::sleep_for(std::min(left, EXIT_POLL_INTERVAL));
    }
  }
}

/// The processes released before their end, reaped by one thread as they end. The thread exists
/// only while there are some; when it cannot be made, each later termination reaps those that ended.
class OrphanReaper {
 public:
  void adopt(pid_t pid) noexcept {
    const std::lock_guard lock(mutex_);
    try {
      pids_.push_back(pid);
    } catch (...) {
      return;  // out of memory: this one stays a zombie once it ends; nothing else is lost
    }
    start_thread();
  }

  /// Reaps those that have ended; starts the thread again if it could not be made before.
  void sweep() noexcept {
    const std::lock_guard lock(mutex_);
    std::erase_if(pids_, try_reap);
    start_thread();
  }

 private:
  void start_thread() noexcept {
    if (polling_ || pids_.empty()) return;
    polling_ = start_detached_thread(REAPER_STACK_SIZE, [this] { poll_until_none(); });
  }

  void poll_until_none() noexcept {
    for (;;) {
      std::this_thread::sleep_for(ORPHAN_POLL_INTERVAL);
      const std::lock_guard lock(mutex_);
      std::erase_if(pids_, try_reap);
      if (pids_.empty()) {
        polling_ = false;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<pid_t> pids_;
  bool polling_ = false;
};

OrphanReaper& orphans() {
  // Never destroyed: its thread may still run while the process exits.
  static OrphanReaper* const reaper = new OrphanReaper();
  return *reaper;
}

}  // namespace

struct CoreProcess::Impl {
  pid_t pid = -1;  // unreaped until terminated, so the id (and its group's) cannot be reused meanwhile
};

struct ErrorPipe::Impl {
  UniqueFd fd;
};

CoreProcess::CoreProcess(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
CoreProcess::CoreProcess(CoreProcess&&) noexcept = default;
CoreProcess& CoreProcess::operator=(CoreProcess&&) noexcept = default;
// The pid is left unreaped: a core that ends later stays a zombie until the service ends.
CoreProcess::~CoreProcess() = default;

CoreProcess::Termination CoreProcess::terminate(std::chrono::milliseconds limit) noexcept {
  if (!impl_ || impl_->pid <= 0) {
    return Termination::ended;
  }
  const pid_t pid = std::exchange(impl_->pid, -1);
  orphans().sweep();
  // The group made at launch, which the core leads, so that what it started goes with it; and the
  // core itself, which may have left that group. Never the group the core is in now: after it
  // joined the service's, that names the service's own. The unreaped core keeps both ids from
  // being reused, and a core that ended already is still there to be signalled.
  const bool group_signalled = ::kill(-pid, SIGKILL) == 0;
  const bool core_signalled = ::kill(pid, SIGKILL) == 0;
  if (!group_signalled && !core_signalled) {
    if (try_reap(pid)) return Termination::ended;
    orphans().adopt(pid);
    return Termination::not_signalled;
  }
  if (reap_within(pid, limit)) return Termination::ended;
  orphans().adopt(pid);
  return Termination::still_running;
}

long CoreProcess::id() const noexcept { return impl_ ? static_cast<long>(impl_->pid) : -1; }

ErrorPipe::ErrorPipe(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ErrorPipe::ErrorPipe(ErrorPipe&&) noexcept = default;
ErrorPipe& ErrorPipe::operator=(ErrorPipe&&) noexcept = default;
ErrorPipe::~ErrorPipe() = default;

ErrorPipe::ReadResult ErrorPipe::read(std::span<std::byte> buffer) noexcept {
  if (!impl_ || !impl_->fd) {
    return {ReadStatus::failed, 0};
  }
  for (;;) {
    const ssize_t count = ::read(impl_->fd.get(), buffer.data(), buffer.size());
    if (count > 0) {
      return {ReadStatus::data, static_cast<std::size_t>(count)};
    }
    if (count == 0) {
      return {ReadStatus::end_of_stream, 0};
    }
    if (errno != EINTR) {
      return {ReadStatus::failed, 0};
    }
  }
}

namespace {

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

std::expected<PipeEnds, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  return PipeEnds{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

/// Variables of the service's environment that are meant for the service alone: the service
/// manager's notification socket and watchdog, which a core must neither use nor take for its own.
constexpr std::string_view SERVICE_ONLY_VARIABLES[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

bool is_service_only(std::string_view entry) noexcept {
  return std::ranges::any_of(SERVICE_ONLY_VARIABLES, [entry](std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

/// The core's environment: the service's, less its service-only variables; null-terminated.
std::vector<char*> core_environment() {
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_service_only(*entry)) entries.push_back(*entry);
  }
  entries.push_back(nullptr);
  return entries;
}

/// Everything the child needs, prepared before the fork: the child may not allocate.
struct ChildPlan {
  int exec_fd;
  int error_fd;
  int status_fd;
  char* const* argv;
  char* const* envp;
  long max_fd;
  std::optional<rlimit> descriptor_limit;  // given back to the core
};

[[noreturn]] void report_and_exit(int status_fd, int code) noexcept {
  // A failed report reads as EOF in the parent; nothing better can be done here.
  [[maybe_unused]] const ssize_t written = ::write(status_fd, &code, sizeof code);
  ::_exit(127);
}

// Keeps `fd` clear of the standard descriptors that the child is about to set up.
int move_above_stdio(int fd) noexcept {
  return fd > STDERR_FILENO ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// Every descriptor above standard error ends at exec: asio's sockets and other threads' new
// descriptors are not all close-on-exec. The exec descriptor and the status pipe are
// close-on-exec already, so marking them too changes nothing.
void close_all_on_exec(long max_fd) noexcept {
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  for (long fd = STDERR_FILENO + 1; fd < max_fd; ++fd) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
}

// Runs between fork and exec of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  const int status_fd = move_above_stdio(plan.status_fd);
  if (status_fd < 0) {
    report_and_exit(plan.status_fd, errno);
  }
  const int exec_fd = move_above_stdio(plan.exec_fd);
  if (exec_fd < 0) {
    report_and_exit(status_fd, errno);
  }
  // dup2 onto itself would leave the descriptor close-on-exec.
  const int redirected = plan.error_fd == STDERR_FILENO ? ::fcntl(STDERR_FILENO, F_SETFD, 0)
                                                        : ::dup2(plan.error_fd, STDERR_FILENO);
  if (redirected < 0) {
    report_and_exit(status_fd, errno);
  }
  close_all_on_exec(plan.max_fd);
  // A failure leaves the core the service's larger limit, which does it no harm.
  if (plan.descriptor_limit) ::setrlimit(RLIMIT_NOFILE, &*plan.descriptor_limit);
  // Leader of a group of its own, so that stop reaches every process the core starts.
  if (::setpgid(0, 0) != 0) {
    report_and_exit(status_fd, errno);
  }

  // Ignored dispositions and the signal mask survive exec; the core starts with the defaults.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);  // SIGKILL and SIGSTOP refuse harmlessly
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::fexecve(exec_fd, plan.argv, plan.envp);
  report_and_exit(status_fd, errno);
}

/// Stack of the child between clone and exec; it calls only a few system calls.
constexpr std::size_t CHILD_STACK_SIZE = 64 * 1024;

int child_entry(void* plan) { run_child(*static_cast<const ChildPlan*>(plan)); }

// The child's exec errno, or 0 once the status pipe has ended because exec closed it.
int read_exec_status(int status_fd) noexcept {
  int code = 0;
  ssize_t count;
  do {
    count = ::read(status_fd, &code, sizeof code);
  } while (count < 0 && errno == EINTR);
  if (count == 0) {
    return 0;
  }
  if (count < 0) {
    return errno;
  }
  // Writes up to PIPE_BUF are atomic, so a short report means something is badly wrong.
  return count == static_cast<ssize_t>(sizeof code) ? code : EIO;
}

}  // namespace

std::expected<LaunchedCore, std::string> spawn_core(VerifiedFile& file, const std::string& path,
                                                    const std::string& arg) {
  // Made before the first core exists, where running out of memory is an ordinary launch failure:
  // terminate, which cannot fail, then never has to make it.
  orphans();
  auto error_pipe = make_pipe();
  if (!error_pipe) {
    return std::unexpected(os_error_text(error_pipe.error()));
  }
  // A smaller buffer only makes the core wait for the reader sooner.
  ::fcntl(error_pipe->write.get(), F_SETPIPE_SZ, static_cast<int>(ERROR_PIPE_BUFFER_SIZE));
  auto status_pipe = make_pipe();
  if (!status_pipe) {
    return std::unexpected(os_error_text(status_pipe.error()));
  }

  // Allocated before the fork, so nothing after it can throw and lose the child.
  auto process = std::make_unique<CoreProcess::Impl>();
  auto pipe = std::make_unique<ErrorPipe::Impl>();
  char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  const std::vector<char*> envp = core_environment();
  const ChildPlan plan{file.impl().fd.get(), error_pipe->write.get(), status_pipe->write.get(),    argv,
                       envp.data(),          ::sysconf(_SC_OPEN_MAX), inherited_descriptor_limit()};

  // The child borrows the service's memory until its exec (as posix_spawn does), so no page
  // table of the service is copied; it runs on a stack of its own and only reads `plan`.
  const auto child_stack = std::make_unique<std::byte[]>(CHILD_STACK_SIZE);
  // Blocked so that no handler of the service runs in the child before its dispositions are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(&child_entry, child_stack.get() + CHILD_STACK_SIZE,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
  const int fork_error = errno;  // meaningful only when clone failed: the child shares this thread's errno
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    return std::unexpected(os_error_text(fork_error));
  }

  // The child holds the only write ends from here on.
  error_pipe->write.reset();
  status_pipe->write.reset();
  const int exec_error = read_exec_status(status_pipe->read.get());
  process->pid = pid;
  if (exec_error != 0) {
    // Usually ended already; past its exec when the status read itself failed.
    CoreProcess(std::move(process)).terminate();
    return std::unexpected(os_error_text(exec_error));
  }
  pipe->fd = std::move(error_pipe->read);
  return LaunchedCore{CoreProcess(std::move(process)), ErrorPipe(std::move(pipe))};
}

}  // namespace morvane::platform
