#include "service/posix/command_line.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "service/hub/expected_core_digest.hpp"

namespace morvane::service {

namespace {

constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "Usage: morvane-helper [--version | --help]\n"
    "\n"
    "Serves the Morvane helper control API (ping, start, stop, logs) over HTTP/1.x and HTTP/2\n"
    "on 127.0.0.1:47890 until SIGTERM or SIGINT. It launches only the core whose SHA-256 is\n"
    "built in.\n"
    "\n"
    "  --version  print the version and the expected core digest\n"
    "  --help     print this text\n";

void write(std::FILE* stream, std::string_view text) {
  // Nobody can act on a failed write of these few lines; the exit code still tells.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::optional<int> answer_command_line(std::span<char* const> arguments) {
  if (arguments.empty()) {
    return std::nullopt;
  }
  const std::string_view first = arguments[0];
  if (arguments.size() == 1 && first == "--version") {
    write(stdout, std::string("morvane-helper ") + MORVANE_VERSION +
                      "\nexpected core digest: " + std::string(hub::EXPECTED_CORE_DIGEST) + "\n");
    return 0;
  }
  if (arguments.size() == 1 && first == "--help") {
    write(stdout, USAGE);
    return 0;
  }
  // Here a known option comes with more arguments: the one after it is the surplus.
  const bool known = first == "--version" || first == "--help";
  const std::string_view unexpected = known ? std::string_view(arguments[1]) : first;
  write(stderr, "Error: unexpected argument '" + std::string(unexpected) + "'\n" + std::string(USAGE));
  return EXIT_USAGE;
}

}  // namespace morvane::service
