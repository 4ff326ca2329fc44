#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace morvane::platform {

/// A file opened to be hashed and then launched. While it is open nobody can write it:
/// Windows shares it for reading only; POSIX holds a read lease when the system grants one.
class VerifiedFile {
 public:
  /// Opens `path` as given (symbolic links followed). A path with a NUL character names no file.
  /// Fails with the OS error code, also when another process holds the file open for writing.
  static std::expected<VerifiedFile, int> open(const std::string& path);

  VerifiedFile(VerifiedFile&&) noexcept;
  VerifiedFile& operator=(VerifiedFile&&) noexcept;
  ~VerifiedFile();

  /// Reads up to `buffer.size()` bytes from the current position; 0 at the end of the file.
  std::expected<std::size_t, int> read(std::span<std::byte> buffer);

  /// True while the file is still the one opened, unwritten since and with no writer waiting for it;
  /// checked right before the launch, so that what runs is what was hashed.
  bool unchanged() const;

  struct Impl;
  /// The platform's own view, for the launch code.
  Impl& impl() noexcept { return *impl_; }

 private:
  explicit VerifiedFile(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::platform
