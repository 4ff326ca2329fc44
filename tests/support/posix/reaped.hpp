#pragma once

#include <sys/wait.h>

#include <cerrno>

namespace morvane::test {

/// True once the child `pid` has been waited for (by anyone): the pid is no child of ours any more.
inline bool is_reaped(long pid) {
  errno = 0;
  return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace morvane::test
