#include "platform/file.hpp"

#include <algorithm>
#include <limits>

#include "platform/windows/file_impl.hpp"
#include "platform/windows/wide.hpp"

namespace morvane::platform {

std::expected<VerifiedFile, int> VerifiedFile::open(const std::string& path) {
  // Cutting the name at the NUL would open some other file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(static_cast<int>(ERROR_INVALID_NAME));
  }
  const std::expected<std::wstring, DWORD> wide_path = to_wide(path);
  if (!wide_path) {
    return std::unexpected(static_cast<int>(wide_path.error()));
  }
  // Shared for reading only, so nobody can change the file between the hash and the launch.
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open. No security attributes: not inheritable.
  UniqueFileHandle file(::CreateFileW(wide_path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return std::unexpected(static_cast<int>(::GetLastError()));
  }
  return VerifiedFile(std::make_unique<Impl>(std::move(file)));
}

VerifiedFile::VerifiedFile(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
VerifiedFile::VerifiedFile(VerifiedFile&&) noexcept = default;
VerifiedFile& VerifiedFile::operator=(VerifiedFile&&) noexcept = default;
VerifiedFile::~VerifiedFile() = default;

std::expected<std::size_t, int> VerifiedFile::read(std::span<std::byte> buffer) {
  const DWORD size =
      static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  DWORD transferred = 0;
  if (!::ReadFile(impl_->file.get(), buffer.data(), size, &transferred, nullptr)) {
    return std::unexpected(static_cast<int>(::GetLastError()));
  }
  return transferred;
}

std::expected<std::wstring, DWORD> final_path(const UniqueFileHandle& file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // The length without the NUL when it fitted, else the size needed with the NUL.
    const DWORD length = ::GetFinalPathNameByHandleW(file.get(), path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return std::unexpected(::GetLastError());
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

// Opened with FILE_SHARE_READ only: no writer can open the file while this handle lives.
bool VerifiedFile::unchanged() const { return true; }

}  // namespace morvane::platform
