#include "test_core/script.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "test_core/output.hpp"
#include "test_core/process.hpp"

namespace morvane::test_core {
namespace {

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
    if (equals != std::string_view::npos) {
      return execute_with_value(command, command.substr(0, equals), command.substr(equals + 1));
    }
    if (command == "wait") {
      wait_for_termination();
      return 0;
    }
    if (command == "parentgroup") {
      const std::optional<unsigned long> error = join_parent_group();
      say(error ? "parentgroup:fail:" + std::to_string(*error) : std::string("parentgroup:ok"));
      return CONTINUE;
    }
    if (command == "strict") {
      make_writes_strict();
      return CONTINUE;
    }
    return bad(command);
  }

  /// A command of the form NAME=VALUE.
  Outcome execute_with_value(std::string_view command, std::string_view name, std::string_view value) {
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
    } else if (name == "env") {
      const std::optional<std::string> found = environment_value(std::string(value));
      say("env:" + std::string(value) + (found ? "=" + *found : std::string(":unset")));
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

int run_script(std::string_view script) { return Script().run(script); }

void report_arguments(const std::vector<std::string>& args) {
  std::string report = "argv:" + std::to_string(args.size());
  for (const std::string& arg : args) {
    report += ":" + hex(arg);
  }
  report += "\n";
  if (const std::optional<std::string> line = command_line()) report += "cmdline:" + hex(*line) + "\n";
  write_bytes(Stream::err, report);
}

}  // namespace morvane::test_core
