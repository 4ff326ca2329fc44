#include "test_core/process.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/windows/unique_handle.hpp"
#include "platform/windows/windows.hpp"
// shellapi.h needs windows.h first.
#include <shellapi.h>

namespace morvane::test_core {
namespace {

/// Room for the longest path GetModuleFileNameW can return.
constexpr std::size_t MODULE_PATH_CAPACITY = 32768;

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string result(static_cast<std::size_t>(std::max(size, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                      nullptr);
  return result;
}

std::optional<std::wstring> to_utf16(std::string_view text) {
  if (text.empty()) {
    return std::wstring();
  }
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) {
    return std::nullopt;
  }
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      result.data(), size);
  return result;
}

/// Owns the array CommandLineToArgvW returns.
class ArgvArray {
 public:
  explicit ArgvArray(LPWSTR* argv) noexcept : argv_(argv) {}
  ArgvArray(const ArgvArray&) = delete;
  ArgvArray& operator=(const ArgvArray&) = delete;
  ~ArgvArray() {
    if (argv_ != nullptr) {
      LocalFree(argv_);
    }
  }
  LPWSTR* get() const noexcept { return argv_; }

 private:
  LPWSTR* argv_;
};

/// `arg` quoted so that CommandLineToArgvW gives it back as one argument.
std::wstring quote_argument(std::wstring_view arg) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

}  // namespace

struct LockedFile::Handle {
  explicit Handle(HANDLE handle) noexcept : file(handle) {}

  platform::UniqueFileHandle file;
};

LockedFile::LockedFile(std::unique_ptr<Handle> handle) noexcept : handle_(std::move(handle)) {}
LockedFile::LockedFile(LockedFile&&) noexcept = default;
LockedFile::~LockedFile() = default;

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  const ArgvArray argv(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> result;
  for (int i = 1; argv.get() != nullptr && i < count; ++i) {
    result.push_back(to_utf8(argv.get()[i]));
  }
  return result;
}

std::optional<std::string> command_line() { return to_utf8(GetCommandLineW()); }

unsigned long process_id() { return GetCurrentProcessId(); }

std::optional<std::variant<LockedFile, unsigned long>> open_for_writing(const std::string& name) {
  const std::optional<std::wstring> wide = to_utf16(name);
  if (!wide || wide->find(L'\0') != std::wstring::npos) {
    return std::nullopt;
  }
  const HANDLE handle = CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  return LockedFile(std::make_unique<LockedFile::Handle>(handle));
}

// Windows has no process groups to join.
std::optional<unsigned long> join_parent_group() { return ERROR_NOT_SUPPORTED; }

std::optional<std::string> environment_value(const std::string& name) {
  const std::optional<std::wstring> wide = to_utf16(name);
  if (!wide) {
    return std::nullopt;
  }
  const DWORD size = GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide->c_str(), value.data(), size);
  value.resize(std::min<DWORD>(length, size));
  return to_utf8(value);
}

std::optional<unsigned long> spawn_self(const std::string& arg) {
  std::wstring self(MODULE_PATH_CAPACITY, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  const std::optional<std::wstring> wide_arg = to_utf16(arg);
  if (length == 0 || length >= self.size() || !wide_arg) {
    return ERROR_INVALID_PARAMETER;
  }
  self.resize(length);
  std::wstring command_line = quote_argument(self) + L" " + quote_argument(*wide_arg);
  // An inheritable copy: the handle this process got need not be inheritable itself.
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &duplicate,
                       0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return GetLastError();
  }
  const platform::UniqueHandle error(duplicate);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = error.get();
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &created)) {
    return GetLastError();
  }
  // Nobody waits for the child: its handles are closed at once.
  const platform::UniqueHandle thread(created.hThread);
  const platform::UniqueHandle process(created.hProcess);
  return std::nullopt;
}

}  // namespace morvane::test_core
