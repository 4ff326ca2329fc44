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

/// Splits a byte stream into LF-terminated lines, assembled across chunks without a length limit.
/// Each delivered line has its terminator stripped (a final LF, then one CR). Stops for good at
/// the first line that is not valid UTF-8.
class LineSplitter {
 public:
  /// Receives one line; called in stream order.
  using Sink = std::function<void(std::string)>;

  explicit LineSplitter(Sink sink);

  /// Feeds the next chunk; false once a line was not valid UTF-8 (reading should end).
  bool feed(std::string_view chunk);
  /// Delivers the last, unterminated line if there is one (end of stream).
  void finish();

 private:
  bool deliver(std::string line);

  Sink sink_;
  std::string current_;
  bool stopped_ = false;
};

/// Reads `pipe` to its end and appends each line to `ring`; ends silently on a read error.
void run_output_reader(platform::ErrorPipe& pipe, LogRing& ring);

}  // namespace morvane::hub
