// The output line splitter on arbitrary bytes fed in pieces of varying size: the lines it
// delivers do not depend on the piecing, are UTF-8 without line feeds, fit in one piece, and come
// from the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "service/hub/supervisor/output_reader.hpp"
#include "service/hub/utf8.hpp"

namespace {

using morvane::fuzz::check;

std::vector<std::string> split(std::string_view input, bool in_pieces) {
  morvane::fuzz::Choices choices(input);
  std::vector<std::string> lines;
  morvane::hub::LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
  bool reading = true;
  for (std::size_t offset = 0; reading && offset < input.size();) {
    const std::size_t size = in_pieces ? std::min(choices.piece_size(), input.size() - offset) : input.size();
    reading = splitter.feed(input.substr(offset, size));
    offset += size;
  }
  if (reading) splitter.finish();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = morvane::fuzz::as_text(data, size);
  const std::vector<std::string> lines = split(input, false);
  check(lines == split(input, true), "the lines do not depend on how the input is split");
  std::size_t delivered = 0;
  for (const auto& line : lines) {
    check(morvane::hub::is_valid_utf8(line), "a delivered line is UTF-8");
    check(line.find('\n') == std::string::npos, "a delivered line holds no line feed");
    check(line.size() <= morvane::hub::LOG_PIECE_LIMIT, "a delivered line is at most one piece");
    delivered += line.size();
  }
  check(delivered <= input.size(), "no line holds more than the input");
  return 0;
}
