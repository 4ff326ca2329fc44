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
// the break is still seen by `unchanged`: F_GETLEASE no longer reports the read lease.
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGIO, SIG_IGN); });
}

// Keeps writers out while the file is hashed and launched; whether the lease was granted. EAGAIN
// means somebody holds it open for writing; other refusals (no CAP_LEASE, a file system without
// leases) leave only the fstat comparison of `unchanged`.
std::expected<bool, int> take_read_lease(int fd) {
  ignore_lease_breaks();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    return true;
  }
  if (errno == EAGAIN) {
    return std::unexpected(EAGAIN);
  }
  return false;
}

bool same_time(const struct timespec& a, const struct timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Every write, truncation or attribute change of the open file moves its change time.
bool same_file_state(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_time(a.st_ctim, b.st_ctim);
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
  const std::expected<bool, int> leased = take_read_lease(fd.get());
  if (!leased) {
    return std::unexpected(leased.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  impl->opened = status;
  impl->leased = *leased;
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

bool VerifiedFile::unchanged() const {
  struct stat now;
  if (::fstat(impl_->fd.get(), &now) != 0 || !same_file_state(impl_->opened, now)) {
    return false;
  }
  // A pending break (a writer is waiting) reports F_UNLCK already, a broken lease too.
  return !impl_->leased || ::fcntl(impl_->fd.get(), F_GETLEASE) == F_RDLCK;
}

}  // namespace morvane::platform
