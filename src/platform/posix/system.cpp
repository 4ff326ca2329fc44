#include "platform/system.hpp"

#include "platform/listener_registration.hpp"

#include <asio/redirect_error.hpp>
#include <malloc.h>
#include <sys/resource.h>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/posix/unique_fd.hpp"

namespace morvane::platform {

void fatal_error(std::string_view message) noexcept {
  // One call with no allocation, so the line is not interleaved with another thread's output.
  char line_feed = '\n';
  const iovec parts[] = {{const_cast<char*>(message.data()), message.size()}, {&line_feed, 1}};
  // Nothing can be done when standard error is gone.
  [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, parts, 2);
  std::abort();
}

std::string os_error_text(int code) {
  // The GNU strerror_r is thread-safe and may return a static text instead of filling the buffer.
  char buffer[256];
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

std::expected<asio::ip::tcp::acceptor, int> create_listener(const asio::any_io_executor& executor,
                                                            const asio::ip::tcp::endpoint& endpoint,
                                                            int backlog) {
  const asio::ip::tcp protocol = endpoint.protocol();
  UniqueFd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return std::unexpected(errno);
  }
  // Lets a restarted service bind while old connections sit in TIME_WAIT; Linux still refuses
  // a second listener on the same port.
  const int enable = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0) {
    return std::unexpected(errno);
  }
  if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return std::unexpected(errno);
  }
  if (::listen(fd.get(), backlog) != 0) {
    return std::unexpected(errno);
  }
  return register_listener(executor, protocol, fd);
}

namespace {

/// Nice value of hashing threads: the lowest, so request threads always come first; the
/// scheduler still gives them the cores whenever requests leave them idle.
constexpr int BACKGROUND_NICE = 19;

}  // namespace

BackgroundPriority::BackgroundPriority() noexcept {
  // Linux keeps a nice value per thread; raising it back later needs privilege or RLIMIT_NICE room,
  // and a thread left lowered would pass its priority on to the core it launches.
  const id_t thread = static_cast<id_t>(::gettid());
  errno = 0;
  previous_ = ::getpriority(PRIO_PROCESS, thread);
  if (errno != 0) return;
  rlimit limit{};
  const bool can_restore = ::geteuid() == 0 ||
                           (::getrlimit(RLIMIT_NICE, &limit) == 0 && 20 - static_cast<long>(limit.rlim_cur) <= previous_);
  lowered_ = can_restore && ::setpriority(PRIO_PROCESS, thread, BACKGROUND_NICE) == 0;
}

BackgroundPriority::~BackgroundPriority() {
  if (lowered_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), previous_);
}

void release_free_memory() noexcept { ::malloc_trim(0); }

asio::awaitable<asio::error_code> wait_for_connection(asio::ip::tcp::acceptor& listener) {
  asio::error_code error;
  co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

asio::ip::tcp::socket accept_connection(asio::ip::tcp::acceptor& listener, const asio::any_io_executor& executor,
                                        asio::error_code& error) {
  asio::ip::tcp::socket socket = listener.accept(executor, error);
  if (!error) {
    // Swallowed on failure: the launch code closes every descriptor in the child anyway.
    const int fd = socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return socket;
}

namespace {

using ThreadBody = std::move_only_function<void()>;

extern "C" void* run_thread_body(void* raw) {
  const std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(raw));
  try {
    (*body)();
  } catch (const std::exception& failure) {
    fatal_error(std::string("unexpected exception on a detached thread: ") + failure.what());
  } catch (...) {
    fatal_error("unexpected exception on a detached thread");
  }
  return nullptr;
}

/// A pthread attribute object, destroyed on every path.
class ThreadAttributes {
 public:
  ThreadAttributes() noexcept : valid_(::pthread_attr_init(&attributes_) == 0) {}
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() {
    if (valid_) {
      ::pthread_attr_destroy(&attributes_);
    }
  }

  bool valid() const noexcept { return valid_; }
  pthread_attr_t* get() noexcept { return &attributes_; }

 private:
  pthread_attr_t attributes_;
  bool valid_;
};

}  // namespace

bool start_detached_thread(std::size_t stack_size, std::move_only_function<void()> body) noexcept {
  ThreadAttributes attributes;
  if (!attributes.valid() || ::pthread_attr_setstacksize(attributes.get(), stack_size) != 0 ||
      ::pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED) != 0) {
    return false;
  }
  std::unique_ptr<ThreadBody> owned;
  try {
    owned = std::make_unique<ThreadBody>(std::move(body));
  } catch (...) {
    return false;
  }
  pthread_t thread;
  if (::pthread_create(&thread, attributes.get(), run_thread_body, owned.get()) != 0) {
    return false;
  }
  owned.release();  // the thread owns it now
  return true;
}

}  // namespace morvane::platform
