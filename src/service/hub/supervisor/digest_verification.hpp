#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace morvane::hub {

/// Size of the one buffer through which a file is hashed.
inline constexpr std::size_t DIGEST_BUFFER_SIZE = 4096;

/// Asked between reads of a hash: true ends it early.
using HashStop = std::function<bool()>;

/// Lowercase hex SHA-256 of the rest of `file`, read through one 4096-byte buffer; the OS error
/// code when a read fails, operation_canceled when `stop` ended it.
std::expected<std::string, int> compute_file_digest(platform::VerifiedFile& file, const HashStop& stop = {});

/// The mismatch reply for a computed digest text (possibly empty).
std::string mismatch_message(std::string_view computed_digest);

/// Outcome of a verification: the open file that matched, or the reply text.
struct Verification {
  std::optional<platform::VerifiedFile> file;
  std::string reply;
};

/// Opens and hashes the file at `path`: the file, still open, when its digest is the expected
/// one, else the mismatch message (with an empty digest when the file cannot be opened or read,
/// or `stop` ended the hash).
Verification verify_core_file(const std::string& path, const HashStop& stop = {});

}  // namespace morvane::hub
