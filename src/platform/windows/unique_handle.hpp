#pragma once

#include <utility>

#include "platform/windows/windows.hpp"

namespace morvane::platform {

/// "No handle" is NULL: process, thread and most kernel-object handles.
struct NullHandleTraits {
  static HANDLE invalid() noexcept { return nullptr; }
};

/// "No handle" is INVALID_HANDLE_VALUE: what CreateFileW and CreateNamedPipeW return on failure.
struct InvalidValueHandleTraits {
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
};

/// The one owner of a Windows handle; `Traits` says which value means none.
template <class Traits>
class BasicUniqueHandle {
 public:
  BasicUniqueHandle() noexcept = default;
  /// Takes ownership of `handle` (Traits::invalid() for none).
  explicit BasicUniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  BasicUniqueHandle(BasicUniqueHandle&& other) noexcept : handle_(other.release()) {}
  BasicUniqueHandle& operator=(BasicUniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  BasicUniqueHandle(const BasicUniqueHandle&) = delete;
  BasicUniqueHandle& operator=(const BasicUniqueHandle&) = delete;
  ~BasicUniqueHandle() { reset(); }

  /// The handle, still owned.
  HANDLE get() const noexcept { return handle_; }
  /// True when a handle is owned.
  explicit operator bool() const noexcept { return handle_ != Traits::invalid(); }
  /// Gives up ownership without closing.
  HANDLE release() noexcept { return std::exchange(handle_, Traits::invalid()); }
  /// Closes the owned handle, if any, and takes `handle`.
  void reset(HANDLE handle = Traits::invalid()) noexcept {
    const HANDLE old = std::exchange(handle_, handle);
    if (old != Traits::invalid()) {
      // A failed close leaves nothing to act on.
      ::CloseHandle(old);
    }
  }

 private:
  HANDLE handle_ = Traits::invalid();
};

/// Owner of a process or thread handle (none = NULL).
using UniqueHandle = BasicUniqueHandle<NullHandleTraits>;
/// Owner of a file or pipe handle (none = INVALID_HANDLE_VALUE).
using UniqueFileHandle = BasicUniqueHandle<InvalidValueHandleTraits>;

}  // namespace morvane::platform
