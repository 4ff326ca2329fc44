#include "service/hub/supervisor/output_reader.hpp"

#include <array>
#include <utility>

#include "service/hub/utf8.hpp"

namespace morvane::hub {

LineSplitter::LineSplitter(Sink sink) : sink_(std::move(sink)) {}

bool LineSplitter::feed(std::string_view chunk) {
  // Only the new chunk is searched, so a long line arriving in pieces costs linear time.
  while (!stopped_) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      current_.append(chunk);
      return true;
    }
    current_.append(chunk.substr(0, lf + 1));
    chunk.remove_prefix(lf + 1);
    std::string line = std::exchange(current_, std::string());
    if (!deliver(std::move(line))) {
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

void run_output_reader(platform::ErrorPipe& pipe, LogRing& ring) {
  LineSplitter splitter([&ring](std::string line) { ring.append(std::move(line)); });
  std::array<std::byte, OUTPUT_READ_BUFFER_SIZE> buffer;
  for (;;) {
    const platform::ErrorPipe::ReadResult result = pipe.read(buffer);
    switch (result.status) {
      case platform::ErrorPipe::ReadStatus::data:
        if (!splitter.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), result.size))) {
          return;
        }
        break;
      case platform::ErrorPipe::ReadStatus::end_of_stream:
        splitter.finish();
        return;
      case platform::ErrorPipe::ReadStatus::failed:
        // The partial line is dropped; nobody can act on a read error.
        return;
    }
  }
}

}  // namespace morvane::hub
