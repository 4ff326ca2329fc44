#include "platform/detached_thread.hpp"

#include <exception>
#include <memory>
#include <string>

#include "platform/fatal_error.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/windows.hpp"

namespace morvane::platform {

namespace {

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
