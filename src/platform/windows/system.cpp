#include "platform/system.hpp"

#include "platform/listener_registration.hpp"

#include "platform/windows/inheritance.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/windows/standard_error.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/windows.hpp"

namespace morvane::platform {

namespace {

/// What os_error_text says when the system has no message for a code (Wine has none for Winsock).
constexpr std::string_view UNKNOWN_ERROR_TEXT = "Unknown error";

/// MinGW-w64 has no __fastfail: on x86-64 it is `int 0x29` with the code in ecx.
[[noreturn]] void fail_fast(unsigned int code) noexcept {
  asm volatile("int $0x29" : : "c"(code) : "memory");
  __builtin_unreachable();
}

struct LocalFreeDeleter {
  void operator()(wchar_t* text) const noexcept { ::LocalFree(text); }
};

bool is_trailing_space(wchar_t c) noexcept { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

/// The one owner of a socket until asio takes it over.
class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET socket) noexcept : socket_(socket) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (socket_ != INVALID_SOCKET) {
      ::closesocket(socket_);
    }
  }

  SOCKET get() const noexcept { return socket_; }
  explicit operator bool() const noexcept { return socket_ != INVALID_SOCKET; }
  SOCKET release() noexcept { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_;
};

using ThreadBody = std::move_only_function<void()>;

DWORD WINAPI run_thread_body(LPVOID raw) {
  const std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(raw));
  try {
    (*body)();
  } catch (const std::exception& failure) {
    fatal_error(std::string("unexpected exception on a detached thread: ") + failure.what());
  } catch (...) {
    fatal_error("unexpected exception on a detached thread");
  }
  return 0;
}

}  // namespace

void fatal_error(std::string_view message) noexcept {
  // One write when memory allows, so another thread's output cannot split the line.
  try {
    std::string line(message);
    line.push_back('\n');
    write_standard_error(line);
  } catch (...) {
    write_standard_error(message);
    write_standard_error("\n");
  }
  fail_fast(FAST_FAIL_FATAL_APP_EXIT);
}

std::string os_error_text(int code) {
  wchar_t* raw = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(raw);
  std::wstring_view message = length == 0 ? std::wstring_view() : std::wstring_view(raw, length);
  while (!message.empty() && is_trailing_space(message.back())) {
    message.remove_suffix(1);
  }
  std::string text = message.empty() ? std::string(UNKNOWN_ERROR_TEXT) : to_utf8(message);
  return text + " (os error " + std::to_string(code) + ")";
}

std::expected<asio::ip::tcp::acceptor, int> create_listener(const asio::any_io_executor& executor,
                                                            const asio::ip::tcp::endpoint& endpoint,
                                                            int backlog) {
  const asio::ip::tcp protocol = endpoint.protocol();
  UniqueSocket socket(::WSASocketW(protocol.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) {
    return std::unexpected(::WSAGetLastError());
  }
  // Not a reuse option: it keeps any other socket, even one with SO_REUSEADDR, off this port.
  const BOOL exclusive = TRUE;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
    return std::unexpected(::WSAGetLastError());
  }
  if (::bind(socket.get(), endpoint.data(), static_cast<int>(endpoint.size())) != 0) {
    return std::unexpected(::WSAGetLastError());
  }
  if (::listen(socket.get(), backlog) != 0) {
    return std::unexpected(::WSAGetLastError());
  }
  u_long non_blocking = 1;
  if (::ioctlsocket(socket.get(), FIONBIO, &non_blocking) != 0) {
    return std::unexpected(::WSAGetLastError());
  }
  return register_listener(executor, protocol, socket);
}

BackgroundPriority::BackgroundPriority() noexcept {
  previous_ = ::GetThreadPriority(::GetCurrentThread());
  lowered_ = previous_ != THREAD_PRIORITY_ERROR_RETURN &&
             ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

BackgroundPriority::~BackgroundPriority() {
  if (lowered_) ::SetThreadPriority(::GetCurrentThread(), previous_);
}

void release_free_memory() noexcept {
  // The process heap returns whole free regions by itself; nothing to ask for.
}

asio::awaitable<asio::error_code> wait_for_connection(asio::ip::tcp::acceptor& listener) {
  // The runtime's own readiness wait on a listener never completes under Wine, so a short-lived
  // thread polls and hands the result back to the caller's executor.
  const SOCKET native = listener.native_handle();
  // The error is a value of the result, not an exception: the accept loop decides what it means.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, asio::error_code)>(
      [native](auto handler) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([native, handler = std::move(handler), guard = std::move(guard)]() mutable {
          WSAPOLLFD poll{};
          poll.fd = native;
          poll.events = POLLRDNORM;
          asio::error_code error;
          if (::WSAPoll(&poll, 1, -1) == SOCKET_ERROR) error.assign(::WSAGetLastError(), asio::system_category());
          auto executor = guard.get_executor();
          guard.reset();
          asio::dispatch(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(nullptr, error); });
        }).detach();
      },
      asio::use_awaitable);
}

asio::ip::tcp::socket accept_connection(asio::ip::tcp::acceptor& listener, const asio::any_io_executor& executor,
                                        asio::error_code& error) {
  // A synchronous accept creates the socket only now (an overlapped accept would create it ahead,
  // inheritable, for as long as it waits); a launch cannot run between its creation and the flag.
  const std::shared_lock guard(inheritance_guard());
  asio::ip::tcp::socket socket = listener.accept(executor, error);
  if (!error) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())),
                           HANDLE_FLAG_INHERIT, 0);
  }
  return socket;
}

std::shared_mutex& inheritance_guard() {
  static std::shared_mutex guard;
  return guard;
}

bool start_detached_thread(std::size_t stack_size, std::move_only_function<void()> body) noexcept {
  std::unique_ptr<ThreadBody> owned;
  try {
    owned = std::make_unique<ThreadBody>(std::move(body));
  } catch (...) {
    return false;
  }
  const UniqueHandle thread(::CreateThread(nullptr, stack_size, run_thread_body, owned.get(),
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) {
    return false;
  }
  owned.release();  // the thread owns it now; its handle is closed at once: nobody waits for it
  return true;
}

}  // namespace morvane::platform
