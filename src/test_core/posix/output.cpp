#include "test_core/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace morvane::test_core {
namespace {

/// Set by `strict`.
bool strict_writes = false;

}  // namespace

void prepare_output() {
  // A closed reader must not kill us; the failed write is ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
}

/// A write to a closed pipe kills the process again, as in a program that never touched SIGPIPE.
void make_writes_strict() {
  std::signal(SIGPIPE, SIG_DFL);
  strict_writes = true;
}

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

}  // namespace morvane::test_core
