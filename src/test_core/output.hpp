#pragma once

#include <string_view>

namespace morvane::test_core {

/// The standard stream a command writes to.
enum class Stream { out, err };

/// Exit status after a failed write once `strict` was given.
inline constexpr int WRITE_FAILED_STATUS = 3;

/// Sets the process up so that a failed write is ignored, not fatal.
void prepare_output();

/// From now on a failed write ends the process, as it does in programs that treat it as fatal.
void make_writes_strict();

/// Writes all of `bytes`; a failure ends the write (and, once strict, the process).
void write_bytes(Stream stream, std::string_view bytes);

}  // namespace morvane::test_core
