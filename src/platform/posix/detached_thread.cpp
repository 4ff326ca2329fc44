#include "platform/detached_thread.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <string>

#include "platform/fatal_error.hpp"

namespace morvane::platform {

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
