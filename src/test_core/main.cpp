// morvane-test-core: a scriptable stand-in for the core process, used by tests.
//
// With one argument "acc!SCRIPT" it runs SCRIPT, commands separated by ';' (HEX: bytes as hex):
//   say=TEXT  err=HEX  out=HEX   TEXT and LF / bytes to standard error / bytes to standard output
//   rep=N,HEX  seq=A,B[,PREFIX]  N copies of HEX / the numbers A..B, one a line, each after PREFIX
//   pid=LABEL                    "pid:LABEL:<process id>"
//   sleep=MS  tick=MS,TAG  wait  pause / "tick:TAG:<n>" every MS until the run limit / sleep until then
//   exit=CODE                    end with CODE
//   lock=HEX                     open the file named HEX for writing, held to the end: "lock:ok" or
//                                "lock:fail:<error>"
//   spawn=SCRIPT                 start this executable again with "acc!SCRIPT", in which each '|'
//                                stands for ';'; the child shares standard error and nobody waits for
//                                it ("spawn:fail:<error>" if it cannot start)
// A command that is not understood writes "bad:<command>" and ends the run with status 2.
// Any other arguments: "argv:<count>:<hex of each>" (Windows: then "cmdline:<hex>") to standard error.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;
#endif

namespace {

enum class Stream { out, err };

/// Exit status after a failed write once `strict` was given.
constexpr int WRITE_FAILED_STATUS = 3;
/// Set by `strict`: a failed write ends the process, as it does in programs that treat it as fatal.
bool strict_writes = false;

// ---- Platform differences -------------------------------------------------------------------

#ifdef _WIN32

/// Largest single WriteFile request.
constexpr std::size_t WRITE_CHUNK_SIZE = 1 << 20;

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

/// A file opened by `lock`, closed at exit.
class LockedFile {
 public:
  explicit LockedFile(HANDLE handle) noexcept : handle_(handle) {}
  LockedFile(LockedFile&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  LockedFile& operator=(LockedFile&&) = delete;
  ~LockedFile() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }

 private:
  HANDLE handle_;
};

void prepare_process() {}

void make_writes_strict() { strict_writes = true; }

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  const ArgvArray argv(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> result;
  for (int i = 1; argv.get() != nullptr && i < count; ++i) {
    result.push_back(to_utf8(argv.get()[i]));
  }
  return result;
}

std::string hex(std::string_view bytes);

std::string command_line_report() { return "cmdline:" + hex(to_utf8(GetCommandLineW())) + "\n"; }

void write_bytes(Stream stream, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto request = static_cast<DWORD>(std::min(bytes.size(), WRITE_CHUNK_SIZE));
    if (!WriteFile(handle, bytes.data(), request, &written, nullptr) || written == 0) {
      if (strict_writes) ExitProcess(WRITE_FAILED_STATUS);
      return;  // write failures are ignored on purpose
    }
    bytes.remove_prefix(written);
  }
}

unsigned long process_id() { return GetCurrentProcessId(); }

/// The open file, or the error code; nullopt when the name cannot be a file name.
std::optional<std::variant<LockedFile, unsigned long>> open_for_writing(const std::string& name) {
  const std::optional<std::wstring> wide = to_utf16(name);
  if (!wide || wide->find(L'\0') != std::wstring::npos) {
    return std::nullopt;
  }
  const HANDLE handle = CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  return LockedFile(handle);
}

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

/// Starts this executable again with the one argument `arg` and this process's standard error;
/// nothing waits for it. The error code when it could not be started.
std::optional<unsigned long> spawn_self(const std::string& arg) {
  std::wstring self(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  const std::optional<std::wstring> wide_arg = to_utf16(arg);
  if (length == 0 || length >= self.size() || !wide_arg) {
    return ERROR_INVALID_PARAMETER;
  }
  self.resize(length);
  std::wstring command_line = quote_argument(self) + L" " + quote_argument(*wide_arg);
  // An inheritable copy: the handle this process got need not be inheritable itself.
  HANDLE error = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error, 0,
                       TRUE, DUPLICATE_SAME_ACCESS)) {
    return GetLastError();
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = error;
  PROCESS_INFORMATION created{};
  const BOOL started = CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &created);
  const DWORD code = GetLastError();
  CloseHandle(error);
  if (!started) {
    return code;
  }
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return std::nullopt;
}

#else

/// A file opened by `lock`, closed at exit.
class LockedFile {
 public:
  explicit LockedFile(int fd) noexcept : fd_(fd) {}
  LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockedFile& operator=(LockedFile&&) = delete;
  ~LockedFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

 private:
  int fd_;
};

void prepare_process() {
  // A closed reader must not kill us; the failed write is ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
}

/// A write to a closed pipe kills the process again, as in a program that never touched SIGPIPE.
void make_writes_strict() {
  std::signal(SIGPIPE, SIG_DFL);
  strict_writes = true;
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::string command_line_report() { return {}; }

void write_bytes(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      if (strict_writes) ::_exit(WRITE_FAILED_STATUS);
      return;  // write failures are ignored on purpose
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

/// The open file, or the error code; nullopt when the name cannot be a file name.
std::optional<std::variant<LockedFile, unsigned long>> open_for_writing(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const int fd = ::open(name.c_str(), O_WRONLY);
  if (fd < 0) {
    return static_cast<unsigned long>(errno);
  }
  return LockedFile(fd);
}

/// Starts this executable again with the one argument `arg` and this process's standard error;
/// nothing waits for it. The error code when it could not be started.
std::optional<unsigned long> spawn_self(const std::string& arg) {
  char name[] = "morvane-test-core";
  char* const argv[] = {name, const_cast<char*>(arg.c_str()), nullptr};
  pid_t child = 0;
  const int error = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
  if (error != 0) {
    return static_cast<unsigned long>(error);
  }
  return std::nullopt;
}

#endif

// ---- Protocol -------------------------------------------------------------------------------

/// The argument prefix that makes the rest a script.
constexpr std::string_view SCRIPT_PREFIX = "acc!";
/// How long `tick` and `wait` run before the process exits by itself.
constexpr std::chrono::seconds RUN_LIMIT{300};
/// Longest single sleep of `wait`, so the run limit is checked now and then.
constexpr std::chrono::seconds WAIT_STEP{1};
/// Largest batch `rep` assembles before writing, so N copies are never held at once.
constexpr std::size_t REP_BATCH_SIZE = 64 * 1024;
/// In the script of `spawn`, what stands for the command separator of the child's script.
constexpr char CHILD_SEPARATOR = '|';
/// Exit status for a command that is not understood.
constexpr int BAD_COMMAND_STATUS = 2;

std::string hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string result;
  result.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    result.push_back(digits[byte >> 4]);
    result.push_back(digits[byte & 0x0F]);
  }
  return result;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

/// A whole decimal number (a sign only where Integer is signed); nothing else may follow.
template <typename Integer>
std::optional<Integer> parse_number(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

/// Splits `text` at its first comma.
std::optional<std::pair<std::string_view, std::string_view>> split_comma(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{text.substr(0, comma), text.substr(comma + 1)};
}

void say(std::string_view text) { write_bytes(Stream::err, std::string(text) + "\n"); }

void report_arguments(const std::vector<std::string>& args) {
  std::string report = "argv:" + std::to_string(args.size());
  for (const std::string& arg : args) {
    report += ":" + hex(arg);
  }
  write_bytes(Stream::err, report + "\n" + command_line_report());
}

bool repeat(std::string_view value) {
  const auto parts = split_comma(value);
  if (!parts) return false;
  const auto count = parse_number<std::uint64_t>(parts->first);
  const auto pattern = unhex(parts->second);
  if (!count || !pattern) return false;
  if (pattern->empty()) return true;
  const std::uint64_t per_batch = std::max<std::uint64_t>(1, REP_BATCH_SIZE / pattern->size());
  std::string batch;
  for (std::uint64_t left = *count; left > 0;) {
    const std::uint64_t copies = std::min(left, per_batch);
    if (batch.size() != copies * pattern->size()) {
      batch.clear();
      for (std::uint64_t i = 0; i < copies; ++i) batch += *pattern;
    }
    write_bytes(Stream::err, batch);
    left -= copies;
  }
  return true;
}

bool sequence(std::string_view value) {
  const auto first_split = split_comma(value);
  if (!first_split) return false;
  std::string_view last_text = first_split->second;
  std::string_view prefix;
  if (const auto second_split = split_comma(last_text)) {
    last_text = second_split->first;
    prefix = second_split->second;
  }
  const auto first = parse_number<long long>(first_split->first);
  const auto last = parse_number<long long>(last_text);
  if (!first || !last) return false;
  for (long long i = *first; i <= *last; ++i) {
    write_bytes(Stream::err, std::string(prefix) + std::to_string(i) + "\n");
    if (i == *last) break;  // no overflow past the largest value
  }
  return true;
}

void tick(std::chrono::milliseconds interval, std::string_view tag) {
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  for (unsigned long long i = 1; std::chrono::steady_clock::now() < deadline; ++i) {
    write_bytes(Stream::err, "tick:" + std::string(tag) + ":" + std::to_string(i) + "\n");
    std::this_thread::sleep_for(interval);
  }
}

void wait_for_termination() {
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(WAIT_STEP, deadline - now));
  }
}

/// What a command asks of the script: go on, or end the process with a status.
using Outcome = std::optional<int>;
constexpr Outcome CONTINUE = std::nullopt;

class Script {
 public:
  /// Runs the commands in order; the exit status of the process.
  int run(std::string_view script) {
    while (true) {
      const std::size_t end = std::min(script.find(';'), script.size());
      const std::string_view command = script.substr(0, end);
      if (!command.empty()) {
        if (const Outcome outcome = execute(command)) return *outcome;
      }
      if (end == script.size()) return 0;
      script.remove_prefix(end + 1);
    }
  }

 private:
  Outcome execute(std::string_view command) {
    const std::size_t equals = command.find('=');
    const std::string_view name = command.substr(0, equals);
    if (equals == std::string_view::npos) {
      if (name == "wait") {
        wait_for_termination();
        return 0;
      }
      if (name == "strict") {
        make_writes_strict();
        return CONTINUE;
      }
      return bad(command);
    }
    const std::string_view value = command.substr(equals + 1);
    if (name == "say") {
      say(value);
    } else if (name == "err" || name == "out") {
      const auto bytes = unhex(value);
      if (!bytes) return bad(command);
      write_bytes(name == "out" ? Stream::out : Stream::err, *bytes);
    } else if (name == "rep") {
      if (!repeat(value)) return bad(command);
    } else if (name == "seq") {
      if (!sequence(value)) return bad(command);
    } else if (name == "pid") {
      write_bytes(Stream::err, "pid:" + std::string(value) + ":" + std::to_string(process_id()) + "\n");
    } else if (name == "sleep") {
      const auto ms = parse_number<std::uint32_t>(value);
      if (!ms) return bad(command);
      std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    } else if (name == "tick") {
      const auto parts = split_comma(value);
      const auto ms = parts ? parse_number<std::uint32_t>(parts->first) : std::nullopt;
      if (!ms) return bad(command);
      tick(std::chrono::milliseconds(*ms), parts->second);
      return 0;
    } else if (name == "exit") {
      const auto code = parse_number<std::uint32_t>(value);
      if (!code) return bad(command);
      return static_cast<int>(*code);
    } else if (name == "lock") {
      return lock(command, value);
    } else if (name == "spawn") {
      spawn(value);
    } else {
      return bad(command);
    }
    return CONTINUE;
  }

  Outcome lock(std::string_view command, std::string_view value) {
    const auto file_name = unhex(value);
    auto opened = file_name ? open_for_writing(*file_name) : std::nullopt;
    if (!opened) return bad(command);
    if (auto* file = std::get_if<LockedFile>(&*opened)) {
      locked_.push_back(std::move(*file));
      say("lock:ok");
    } else {
      say("lock:fail:" + std::to_string(std::get<unsigned long>(*opened)));
    }
    return CONTINUE;
  }

  static void spawn(std::string_view child_script) {
    std::string arg = std::string(SCRIPT_PREFIX) + std::string(child_script);
    std::replace(arg.begin(), arg.end(), CHILD_SEPARATOR, ';');
    if (const std::optional<unsigned long> error = spawn_self(arg)) {
      say("spawn:fail:" + std::to_string(*error));
    }
  }

  static Outcome bad(std::string_view command) {
    say("bad:" + std::string(command));
    return BAD_COMMAND_STATUS;
  }

  std::vector<LockedFile> locked_;  // kept open until the process exits
};

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() == 1 && args.front().starts_with(SCRIPT_PREFIX)) {
    Script script;
    return script.run(std::string_view(args.front()).substr(SCRIPT_PREFIX.size()));
  }
  report_arguments(args);
  return 0;
}
