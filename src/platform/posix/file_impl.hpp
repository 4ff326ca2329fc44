#pragma once

#include "platform/file.hpp"
#include "platform/posix/unique_fd.hpp"

namespace morvane::platform {

/// The descriptor of a verified file, shared by the file and launch code.
struct VerifiedFile::Impl {
  UniqueFd fd;
};

}  // namespace morvane::platform
