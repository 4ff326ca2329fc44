#pragma once

#include "platform/file.hpp"
#include "platform/windows/unique_handle.hpp"

namespace morvane::platform {

/// The handle of a verified file, shared by the file and launch code.
struct VerifiedFile::Impl {
  UniqueFileHandle file;
};

}  // namespace morvane::platform
