/*
 * Computes the SHA-256 of a core file as lowercase hex and accepts the file only when that text
 * equals the expected digest. verify_core_file opens the file, hashes it through
 * compute_file_digest at background priority and hands back the still-open file, so the file
 * launched is the one hashed. A failure to open or read, a stop, or a hashing failure becomes the
 * mismatch reply with an empty digest; only hashing failures are also written to standard error.
 */
#include "service/hub/supervisor/digest_verification.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "platform/error_text.hpp"
#include "platform/sha256.hpp"
#include "platform/thread_priority.hpp"
#include "service/hub/expected_core_digest.hpp"
#include "service/hub/supervisor/diagnostic.hpp"

namespace morvane::hub {

namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
/// Length of a digest written as hex text.
constexpr std::size_t DIGEST_TEXT_SIZE = platform::Sha256::DIGEST_SIZE * 2;

std::string to_hex(const platform::Sha256::Digest& digest) {
  std::string text;
  text.reserve(DIGEST_TEXT_SIZE);
  for (const std::uint8_t byte : digest) {
    // High nibble first: byte 0xa5 gives 'a' then '5'.
    text.push_back(HEX_DIGITS[byte >> 4]);
    text.push_back(HEX_DIGITS[byte & 0x0f]);
  }
  return text;
}

// Empty text, which every failure leaves, never matches; the size checks also keep an expected
// digest of the wrong length from matching anything.
bool is_expected_digest(std::string_view computed) {
  return computed.size() == DIGEST_TEXT_SIZE && EXPECTED_CORE_DIGEST.size() == DIGEST_TEXT_SIZE &&
         computed == EXPECTED_CORE_DIGEST;
}

}  // namespace

std::expected<std::string, DigestFailure> compute_file_digest(platform::VerifiedFile& file,
                                                              const HashStop& stop) {
  auto sha256 = platform::Sha256::create();
  if (!sha256) {
    return std::unexpected(DigestFailure{DigestFailure::Kind::hash, std::move(sha256.error())});
  }
  std::array<std::byte, DIGEST_BUFFER_SIZE> buffer;
  for (;;) {
    // Polled before every read, so a stop takes effect within one buffer of work.
    if (stop && stop()) return std::unexpected(DigestFailure{DigestFailure::Kind::stopped, {}});
    const auto count = file.read(buffer);
    if (!count) {
      return std::unexpected(
          DigestFailure{DigestFailure::Kind::read, platform::os_error_text(count.error())});
    }
    // A zero-byte read is end of file; only then is the digest finished.
    if (*count == 0) {
      auto digest = sha256->finish();
      if (!digest) {
        return std::unexpected(DigestFailure{DigestFailure::Kind::hash, std::move(digest.error())});
      }
      return to_hex(*digest);
    }
    if (auto fed = sha256->update(std::span<const std::byte>(buffer.data(), *count)); !fed) {
      return std::unexpected(DigestFailure{DigestFailure::Kind::hash, std::move(fed.error())});
    }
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

Verification verify_core_file(const std::string& path, const HashStop& stop) {
  // The file stays open until the reply is chosen, so the file launched is the file hashed.
  auto file = platform::VerifiedFile::open(path);
  if (!file) {
    // A file that cannot be opened gets the same reply as a mismatch, with an empty digest.
    return {std::nullopt, mismatch_message({})};
  }
  std::string computed;
  {
    // Hashing a large file takes a core for a while; requests on the I/O threads go first.
    const platform::BackgroundPriority background;
    auto digest = compute_file_digest(*file, stop);
    if (digest) {
      computed = std::move(*digest);
    } else if (digest.error().kind == DigestFailure::Kind::hash) {
      // The client sees only the empty digest; the administrator is told why.
      write_diagnostic_line("start: the file could not be hashed: " + digest.error().text);
    }
  }
  // Read failures and stops leave `computed` empty and end up here too.
  if (!is_expected_digest(computed)) {
    return {std::nullopt, mismatch_message(computed)};
  }
  return {std::move(*file), {}};
}

}  // namespace morvane::hub
