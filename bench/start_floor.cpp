// The least a launcher must do to start the core and see its first line: open the file, hash it
// with SHA-256 through a 4096-byte buffer, fork+exec it with a stderr pipe and read until "up".
//
//   start_floor CORE ARG RUNS   one line per run: microseconds until "up" was read

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

/// The service's digest buffer size, so both read the file in the same steps.
constexpr std::size_t DIGEST_BUFFER_SIZE = 4096;

using Clock = std::chrono::steady_clock;

bool hash_file(int fd, unsigned char* digest) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  unsigned char buffer[DIGEST_BUFFER_SIZE];
  for (ssize_t got; ok && (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    ok = got > 0 && EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(got)) == 1;
  }
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &size) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

/// One launch; microseconds until "up" was read, or -1.
long long launch_once(const char* core, const char* arg) {
  const Clock::time_point start = Clock::now();
  const int fd = ::open(core, O_RDONLY | O_CLOEXEC);
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (fd < 0 || !hash_file(fd, digest)) return -1;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    char* const argv[] = {const_cast<char*>(core), const_cast<char*>(arg), nullptr};
    ::execv(core, argv);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string seen;
  char chunk[8192];
  while (seen.find("up\n") == std::string::npos) {
    const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(got));
  }
  const long long elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(pipe_fds[0]);
  ::close(fd);
  return seen.find("up\n") == std::string::npos ? -1 : elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: start_floor CORE ARG RUNS\n");
    return 2;
  }
  const int runs = std::atoi(argv[3]);
  // The first run warms the page cache; it is not printed.
  for (int run = -1; run < runs; ++run) {
    const long long elapsed = launch_once(argv[1], argv[2]);
    if (elapsed < 0) {
      std::fprintf(stderr, "start_floor: launch failed\n");
      return 1;
    }
    if (run >= 0) std::printf("%lld\n", elapsed);
  }
  return 0;
}
