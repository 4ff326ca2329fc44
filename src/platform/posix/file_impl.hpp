#pragma once

#include <sys/stat.h>

#include "platform/file.hpp"
#include "platform/posix/unique_fd.hpp"

namespace morvane::platform {

/// The descriptor of a verified file, shared by the file and launch code.
struct VerifiedFile::Impl {
  UniqueFd fd;
  /// fstat of `fd` before any byte was hashed: identity, size and change time are compared later.
  struct stat opened = {};
  /// Whether the system granted the read lease; only then does its state say anything.
  bool leased = false;
};

}  // namespace morvane::platform
