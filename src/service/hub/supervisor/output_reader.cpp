#include "service/hub/supervisor/output_reader.hpp"

#include <array>
#include <new>
#include <utility>

#include "service/hub/supervisor/diagnostic.hpp"
#include "service/hub/utf8.hpp"

namespace morvane::hub {

namespace {

/// Longest byte count of one UTF-8 character.
constexpr std::size_t UTF8_MAX_CHARACTER_SIZE = 4;

bool is_continuation_byte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

/// Byte count of the character that `lead` begins, as its lead byte claims (1 for anything else).
std::size_t claimed_character_size(char lead) noexcept {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xf0) return 4;
  if (byte >= 0xe0) return 3;
  if (byte >= 0xc0) return 2;
  return 1;
}

/// Where a piece of `text` (longer than `limit`) ends: after the last character that fits whole.
/// Bytes that cannot end a character are left to validation, which rejects them.
std::size_t piece_end(std::string_view text, std::size_t limit) noexcept {
  for (std::size_t back = 1; back <= UTF8_MAX_CHARACTER_SIZE; ++back) {
    const std::size_t start = limit - back;
    if (!is_continuation_byte(text[start])) {
      return start + claimed_character_size(text[start]) > limit ? start : limit;
    }
  }
  return limit;
}

}  // namespace

LineSplitter::LineSplitter(Sink sink) : sink_(std::move(sink)) {}

bool LineSplitter::feed(std::string_view chunk) {
  // Only the new chunk is searched, so a long line arriving in pieces costs linear time.
  while (!stopped_) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      current_.append(chunk);
      return deliver_pieces();
    }
    current_.append(chunk.substr(0, lf + 1));
    chunk.remove_prefix(lf + 1);
    if (!deliver_pieces()) {
      return false;
    }
    std::string line = std::exchange(current_, std::string());
    if (!deliver(std::move(line))) {
      return false;
    }
  }
  return false;
}

bool LineSplitter::deliver_pieces() {
  // The terminator does not count, nor a last CR that may be the start of one, so a line of
  // exactly the limit stays one entry however the stream was cut into chunks.
  while (!stopped_) {
    std::size_t content = current_.size();
    if (current_.ends_with('\n')) --content;
    if (std::string_view(current_).substr(0, content).ends_with('\r')) --content;
    if (content <= LOG_PIECE_LIMIT) {
      return true;
    }
    const std::size_t end = piece_end(current_, LOG_PIECE_LIMIT);
    std::string piece = current_.substr(0, end);
    current_.erase(0, end);
    if (!deliver(std::move(piece))) {
      return false;
    }
  }
  return false;
}

void LineSplitter::finish() {
  if (stopped_ || current_.empty()) {
    return;
  }
  std::string line = std::exchange(current_, std::string());
  deliver(std::move(line));
}

bool LineSplitter::deliver(std::string line) {
  if (!is_valid_utf8(line)) {
    stopped_ = true;
    current_.clear();
    return false;
  }
  if (line.ends_with('\n')) {
    line.pop_back();
    if (line.ends_with('\r')) {
      line.pop_back();
    }
  }
  sink_(std::move(line));
  return true;
}

void LineSplitter::drop_line() noexcept { current_.clear(); }

namespace {

/// Feeds `chunk`, or, when memory is refused on the way, drops the line it was part of.
void feed_or_drop(LineSplitter& splitter, std::string_view chunk) noexcept {
  try {
    splitter.feed(chunk);
  } catch (const std::bad_alloc&) {
    splitter.drop_line();
    write_diagnostic_line("logs: a line of the core's standard error was dropped: out of memory");
  }
}

}  // namespace

void run_output_reader(platform::ErrorPipe& pipe, LogRing& ring) {
  LineSplitter splitter([&ring](std::string line) { ring.append(std::move(line)); });
  std::array<std::byte, OUTPUT_READ_BUFFER_SIZE> buffer;
  for (;;) {
    const platform::ErrorPipe::ReadResult result = pipe.read(buffer);
    switch (result.status) {
      case platform::ErrorPipe::ReadStatus::data:
        // Read on after an invalid line: a closed pipe would fail or kill the core's next write.
        feed_or_drop(splitter, std::string_view(reinterpret_cast<const char*>(buffer.data()), result.size));
        break;
      case platform::ErrorPipe::ReadStatus::end_of_stream:
        try {
          splitter.finish();
        } catch (const std::bad_alloc&) {
          write_diagnostic_line(
              "logs: the last line of the core's standard error was dropped: out of memory");
        }
        return;
      case platform::ErrorPipe::ReadStatus::failed:
        // The partial line is dropped; nobody can act on a read error.
        return;
    }
  }
}

}  // namespace morvane::hub
