#include "service/hub/supervisor/start_handler.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/sha256.hpp"
#include "platform/system.hpp"
#include "service/hub/expected_core_digest.hpp"
#include "service/hub/supervisor/log_ring.hpp"

namespace morvane::hub {

namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
/// Length of a digest written as hex text.
constexpr std::size_t DIGEST_TEXT_SIZE = platform::Sha256::DIGEST_SIZE * 2;

std::string to_hex(const platform::Sha256::Digest& digest) {
  std::string text;
  text.reserve(DIGEST_TEXT_SIZE);
  for (const std::uint8_t byte : digest) {
    text.push_back(HEX_DIGITS[byte >> 4]);
    text.push_back(HEX_DIGITS[byte & 0x0f]);
  }
  return text;
}

bool is_expected_digest(std::string_view computed) {
  return computed.size() == DIGEST_TEXT_SIZE && EXPECTED_CORE_DIGEST.size() == DIGEST_TEXT_SIZE &&
         computed == EXPECTED_CORE_DIGEST;
}

}  // namespace

std::expected<std::string, int> compute_file_digest(platform::VerifiedFile& file) {
  platform::Sha256 sha256;
  std::array<std::byte, DIGEST_BUFFER_SIZE> buffer;
  for (;;) {
    const auto count = file.read(buffer);
    if (!count) {
      return std::unexpected(count.error());
    }
    if (*count == 0) {
      return to_hex(sha256.finish());
    }
    sha256.update(std::span<const std::byte>(buffer.data(), *count));
  }
}

std::string mismatch_message(std::string_view computed_digest) {
  std::string message = "The SHA256 hash of the program requesting execution is: ";
  message += computed_digest;
  message += ". The helper program only allows execution of applications with the SHA256 hash: ";
  message += EXPECTED_CORE_DIGEST;
  message += '.';
  return message;
}

VerifiedStart verify_core_file(const std::string& path) {
  // The file stays open until the reply is chosen, so the file launched is the file hashed.
  auto file = platform::VerifiedFile::open(path);
  if (!file) {
    return {std::nullopt, mismatch_message({})};
  }
  std::string computed;
  {
    // Hashing a large file takes a core for a while; requests on the I/O threads go first.
    const platform::BackgroundPriority background;
    computed = compute_file_digest(*file).value_or(std::string());
  }
  if (!is_expected_digest(computed)) {
    return {std::nullopt, mismatch_message(computed)};
  }
  return {std::move(*file), {}};
}

std::string launch_verified_core(platform::VerifiedFile& file, const std::string& path,
                                 const std::string& arg, CoreSlot& slot) {
  // One holding from the stop through the launch: overlapping starts cannot leave a core running
  // outside the slot.
  const CoreSlot::Lock held = slot.lock();
  auto launched = launch_core(slot, held, file, path, arg);
  if (!launched) {
    append_log(launched.error());  // under the slot's lock: slot first, then ring
    return std::move(launched.error());
  }
  return {};
}

std::string handle_start(const std::string& path, const std::string& arg, CoreSlot& slot) {
  VerifiedStart verified = verify_core_file(path);
  if (!verified.file) {
    return std::move(verified.reply);
  }
  return launch_verified_core(*verified.file, path, arg, slot);
}

asio::awaitable<std::string> start_core(StartExecutors executors, std::string path, std::string arg,
                                        std::function<bool()> abandoned, CoreSlot& slot) {
  // Asked when the hash is about to begin, after the wait for a free hashing thread.
  VerifiedStart verified = co_await executors.hashing.run([&path, &abandoned] {
    return abandoned && abandoned() ? VerifiedStart{std::nullopt, std::string(ABANDONED_START_TEXT)}
                                    : verify_core_file(path);
  });
  if (!verified.file) {
    co_return std::move(verified.reply);
  }
  co_return co_await executors.launching.run(
      [&verified, &path, &arg, &slot] { return launch_verified_core(*verified.file, path, arg, slot); });
}

}  // namespace morvane::hub
