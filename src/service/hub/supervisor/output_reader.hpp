#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "service/hub/supervisor/log_ring.hpp"

namespace morvane::hub {

/// Size of the one buffer an output reader reads into.
inline constexpr std::size_t OUTPUT_READ_BUFFER_SIZE = 8192;
/// Stack reservation of an output reader thread.
inline constexpr std::size_t OUTPUT_READER_STACK_SIZE = 2 * 1024 * 1024;

/// Largest log entry taken from one line; a longer line is delivered in pieces of at most this size.
inline constexpr std::size_t LOG_PIECE_LIMIT = 64 * 1024;

/// Splits a byte stream into LF-terminated lines, assembled across chunks. Each delivered line has
/// its terminator stripped (a final LF, then one CR). A line longer than LOG_PIECE_LIMIT is
/// delivered in pieces, each the longest prefix that fits and ends on a whole UTF-8 character.
/// Stops for good at the first line or piece that is not valid UTF-8.
class LineSplitter {
 public:
  /// Receives one line; called in stream order.
  using Sink = std::function<void(std::string)>;

  explicit LineSplitter(Sink sink);

  /// Feeds the next chunk; false once a line was not valid UTF-8 (the rest is discarded).
  bool feed(std::string_view chunk);
  /// Delivers the last, unterminated line if there is one (end of stream).
  void finish();
  /// Forgets the line being assembled (after memory was refused while it grew).
  void drop_line() noexcept;

 private:
  bool deliver(std::string line);
  /// Delivers full pieces while the unterminated line is longer than LOG_PIECE_LIMIT.
  bool deliver_pieces();

  Sink sink_;
  std::string current_;
  bool stopped_ = false;
};

/// Reads `pipe` to its end and appends each line to `ring`; ends silently on a read error.
/// After an invalid line it appends nothing more but keeps reading, so the core's writes never fail.
/// A line that memory cannot be had for is dropped, with one line on standard error, and reading goes on.
void run_output_reader(platform::ErrorPipe& pipe, LogRing& ring);

}  // namespace morvane::hub
