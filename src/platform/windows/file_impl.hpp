#pragma once

#include <expected>
#include <string>

#include "platform/file.hpp"
#include "platform/windows/unique_handle.hpp"

namespace morvane::platform {

/// The handle of a verified file, shared by the file and launch code.
struct VerifiedFile::Impl {
  UniqueFileHandle file;
};

/// The normalized DOS path of the file open as `file` (`\\?\C:\...`), whatever name it was opened
/// by; the Windows error code when it cannot be had.
std::expected<std::wstring, DWORD> final_path(const UniqueFileHandle& file);

}  // namespace morvane::platform
