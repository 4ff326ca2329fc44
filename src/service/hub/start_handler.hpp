#pragma once

#include "platform/file.hpp"
#include "service/hub/core_slot.hpp"
#include "service/hub/start_params.hpp"

#include <cstddef>
#include <expected>
#include <string>

namespace morvane::hub {

/// Size of the one buffer through which a file is hashed.
inline constexpr std::size_t DIGEST_BUFFER_SIZE = 4096;

/// Lowercase hex SHA-256 of the rest of `file`, read through one 4096-byte buffer;
/// the OS error code when a read fails.
std::expected<std::string, int> compute_file_digest(platform::VerifiedFile& file);

/// The mismatch reply for a computed digest text (possibly empty).
std::string mismatch_message(std::string_view computed_digest);

/// Verifies the file at `params.path` and on a match replaces the running core by it.
/// Returns the reply text: empty after a launch, the mismatch message, or the launch error.
std::string handle_start(const StartParams& params, CoreSlot& slot);

}  // namespace morvane::hub
