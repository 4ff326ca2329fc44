#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "platform/file.hpp"
#include "service/hub/supervisor/core_slot.hpp"

namespace morvane::hub {

/// Size of the one buffer through which a file is hashed.
inline constexpr std::size_t DIGEST_BUFFER_SIZE = 4096;

/// Lowercase hex SHA-256 of the rest of `file`, read through one 4096-byte buffer;
/// the OS error code when a read fails.
std::expected<std::string, int> compute_file_digest(platform::VerifiedFile& file);

/// The mismatch reply for a computed digest text (possibly empty).
std::string mismatch_message(std::string_view computed_digest);

/// Verifies the file at `path` and on a match replaces the running core by it, started with `arg`.
/// Returns the reply text: empty after a launch, the mismatch message, or the launch error.
std::string handle_start(const std::string& path, const std::string& arg, CoreSlot& slot);

}  // namespace morvane::hub
