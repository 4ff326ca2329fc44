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

/// Why no digest was computed: a read of the file failed (the file's fault, told to nobody but the
/// client), hashing did (the service's fault, told on standard error as well), or `stop` ended it.
struct DigestFailure {
  enum class Kind { read, hash, stopped };
  Kind kind;
  std::string text;  // the OS error text of the read, or what the hashing library refused
};

/// Lowercase hex SHA-256 of the rest of `file`, read through one 4096-byte buffer.
std::expected<std::string, DigestFailure> compute_file_digest(platform::VerifiedFile& file,
                                                              const HashStop& stop = {});

/// The mismatch reply for a computed digest text (possibly empty).
std::string mismatch_message(std::string_view computed_digest);

/// Outcome of a verification: the open file that matched, or the reply text.
struct Verification {
  std::optional<platform::VerifiedFile> file;
  std::string reply;
};

/// Opens and hashes the file at `path`: the file, still open, when its digest is the expected
/// one, else the mismatch message (with an empty digest when the file cannot be opened or read,
/// `stop` ended the hash, or hashing fails; a hashing failure also writes one line to standard error).
Verification verify_core_file(const std::string& path, const HashStop& stop = {});

}  // namespace morvane::hub
