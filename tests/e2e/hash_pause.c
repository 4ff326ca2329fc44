// Test seam for the end-to-end suite, preloaded into the service (LD_PRELOAD):
// - the first time the service reads the end of the file named by MORVANE_PAUSE_FILE (it has hashed
//   every byte), one byte is sent on the inherited socket MORVANE_PAUSE_FD and the read returns only
//   after one byte has come back, so a test can change the file between the hash and the launch;
// - with MORVANE_PAUSE_NO_LEASE=1 read leases on that file are refused (EINVAL), as on a file system
//   that has none.
// Processes that do not read that file are not affected.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int paused;

static int is_paused_file(int fd) {
  const char* path = getenv("MORVANE_PAUSE_FILE");
  struct stat target;
  struct stat opened;
  if (path == NULL || stat(path, &target) != 0 || fstat(fd, &opened) != 0) {
    return 0;
  }
  return S_ISREG(opened.st_mode) && opened.st_dev == target.st_dev && opened.st_ino == target.st_ino;
}

static void pause_until_resumed(void) {
  const char* fd_text = getenv("MORVANE_PAUSE_FD");
  if (fd_text == NULL) {
    return;
  }
  const int channel = atoi(fd_text);
  char byte = 'h';
  if (send(channel, &byte, 1, MSG_NOSIGNAL) == 1) {
    while (recv(channel, &byte, 1, 0) < 0 && errno == EINTR) {
    }
  }
}

ssize_t read(int fd, void* buffer, size_t size) {
  const ssize_t count = syscall(SYS_read, fd, buffer, size);
  if (count == 0 && size > 0 && is_paused_file(fd) && !__atomic_exchange_n(&paused, 1, __ATOMIC_SEQ_CST)) {
    const int saved = errno;
    pause_until_resumed();
    errno = saved;
  }
  return count;
}

static int seam_fcntl(int fd, int command, long argument) {
  if (command == F_SETLEASE && argument == F_RDLCK && is_paused_file(fd)) {
    const char* no_lease = getenv("MORVANE_PAUSE_NO_LEASE");
    if (no_lease != NULL && strcmp(no_lease, "1") == 0) {
      errno = EINVAL;
      return -1;
    }
  }
  return (int)syscall(SYS_fcntl, fd, command, argument);
}

// glibc's headers may name the call either way.
int fcntl(int fd, int command, ...) {
  va_list rest;
  va_start(rest, command);
  const long argument = va_arg(rest, long);
  va_end(rest);
  return seam_fcntl(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list rest;
  va_start(rest, command);
  const long argument = va_arg(rest, long);
  va_end(rest);
  return seam_fcntl(fd, command, argument);
}
