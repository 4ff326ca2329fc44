#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/posix/file_impl.hpp"

namespace morvane::platform {

namespace {

// A lease break is signalled with SIGIO, whose default action would end the service. Ignored,
// a writer that opens the file during a launch waits until the lease is released (or until the
// kernel's lease-break-time has passed).
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGIO, SIG_IGN); });
}

// Keeps writers out while the file is hashed and launched. EAGAIN means somebody holds it open
// for writing; other refusals (no CAP_LEASE, a file system without leases) leave it unprotected.
std::expected<void, int> take_read_lease(int fd) {
  ignore_lease_breaks();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN) {
    return std::unexpected(EAGAIN);
  }
  return {};
}

}  // namespace

std::expected<VerifiedFile, int> VerifiedFile::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(ENOENT);
  }
  // O_NONBLOCK keeps a FIFO from blocking the open until a writer appears.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    return std::unexpected(errno);
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(errno);
  }
  if (S_ISDIR(status.st_mode)) {
    return std::unexpected(EISDIR);
  }
  // Only a regular file can be executed; a device or FIFO could keep the hashing busy for ever.
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(EACCES);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  if (auto leased = take_read_lease(fd.get()); !leased) {
    return std::unexpected(leased.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  return VerifiedFile(std::move(impl));
}

VerifiedFile::VerifiedFile(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
VerifiedFile::VerifiedFile(VerifiedFile&&) noexcept = default;
VerifiedFile& VerifiedFile::operator=(VerifiedFile&&) noexcept = default;
// Closing the last descriptor of the open file releases the lease.
VerifiedFile::~VerifiedFile() = default;

std::expected<std::size_t, int> VerifiedFile::read(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t count = ::read(impl_->fd.get(), buffer.data(), buffer.size());
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

}  // namespace morvane::platform
