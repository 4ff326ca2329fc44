#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "service/hub/supervisor/blocking_executor.hpp"
#include "service/hub/supervisor/core_slot.hpp"

namespace morvane::hub {

/// Size of the one buffer through which a file is hashed.
inline constexpr std::size_t DIGEST_BUFFER_SIZE = 4096;

/// Lowercase hex SHA-256 of the rest of `file`, read through one 4096-byte buffer;
/// the OS error code when a read fails.
std::expected<std::string, int> compute_file_digest(platform::VerifiedFile& file);

/// The mismatch reply for a computed digest text (possibly empty).
std::string mismatch_message(std::string_view computed_digest);

/// Most files hashed at once; further starts wait their turn.
inline constexpr std::size_t MAX_CONCURRENT_HASHES = 4;

/// Reply text of a start whose client cancelled it before its file was hashed; nobody reads it.
inline constexpr std::string_view ABANDONED_START_TEXT =
    "The start was cancelled before its file was verified";

/// Outcome of the hash stage: the open file that matched, or the reply text.
struct VerifiedStart {
  std::optional<platform::VerifiedFile> file;
  std::string reply;
};

/// Opens and hashes the file at `path`: the file when its digest is the expected one, else the
/// mismatch message.
VerifiedStart verify_core_file(const std::string& path);

/// Replaces the running core by `file`, started with `arg`, under one holding of the slot's lock.
/// Returns the reply text: empty after a launch, or the launch error (also logged).
std::string launch_verified_core(platform::VerifiedFile& file, const std::string& path,
                                 const std::string& arg, CoreSlot& slot);

/// Verifies the file at `path` and on a match replaces the running core by it, started with `arg`.
/// Returns the reply text: empty after a launch, the mismatch message, or the launch error.
std::string handle_start(const std::string& path, const std::string& arg, CoreSlot& slot);

/// Where the two stages of a start run: hashing on its own bounded pool, so that the launch step
/// and stop, which run with the other blocking work, never wait behind a hash.
struct StartExecutors {
  BlockingExecutor& hashing;
  BlockingExecutor& launching;
};

/// `handle_start` in its two stages. A start that is `abandoned()` when its hash would begin is
/// dropped: nothing is opened, hashed, launched or logged.
asio::awaitable<std::string> start_core(StartExecutors executors, std::string path, std::string arg,
                                        std::function<bool()> abandoned, CoreSlot& slot);

}  // namespace morvane::hub
