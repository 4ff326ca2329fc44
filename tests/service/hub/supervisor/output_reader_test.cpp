/*
 * Tests LineSplitter, which takes a byte stream in chunks and calls back once per line, and
 * run_output_reader, which carries a launched core's error output into a LogRing. The cases show
 * that an LF ends a line and drops one CR just before it, and that finish() delivers an
 * unterminated last line. An invalid byte sequence stops splitting for good, and feed() then
 * returns false. Lines longer than LOG_PIECE_LIMIT are cut into pieces on whole characters. The
 * piece tests feed each stream in several chunk sizes, showing that where chunks end never changes
 * the result.
 */
#include "service/hub/supervisor/output_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "service/hub/supervisor/log_ring.hpp"
#include "support/test_core.hpp"

namespace morvane::hub {
namespace {

// Chunks fed in order, and the lines expected once finish() has run.
struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

class LineSplitterTest : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, DeliversLinesInOrder) {
  std::vector<std::string> lines;
  LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
  for (const std::string& chunk : GetParam().chunks) {
    splitter.feed(chunk);
  }
  // Without finish(), an unterminated last line such as "b" in "a\nb" would never be delivered.
  splitter.finish();
  EXPECT_EQ(lines, GetParam().expected);
}

// A CR that ends a chunk is held until the next chunk shows whether an LF follows. Lines before an
// invalid one are delivered, and nothing after it is, not even lines in later chunks. An invalid
// unterminated line is dropped at finish().
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterTest,
    testing::Values(SplitCase{"crlf_stripped", {"hi\r\n"}, {"hi"}},
                    SplitCase{"only_one_cr_stripped", {"hi\r\r\n"}, {"hi\r"}},
                    SplitCase{"inner_cr_kept", {"a\rb\n"}, {"a\rb"}},
                    SplitCase{"final_cr_of_unterminated_line_kept", {"x\r"}, {"x\r"}},
                    SplitCase{"bare_lf_is_empty_line", {"\n"}, {""}},
                    SplitCase{"unterminated_last_line", {"a\nb"}, {"a", "b"}},
                    SplitCase{"nothing_after_last_lf", {"a\n"}, {"a"}},
                    SplitCase{"several_lines_in_one_chunk", {"a\n\nb\r\nc"}, {"a", "", "b", "c"}},
                    SplitCase{"boundary_between_cr_and_lf", {"ab\r", "\ncd\n"}, {"ab", "cd"}},
                    SplitCase{"line_spread_over_chunks", {"a", "b", "", "c\nd", "e\n"}, {"abc", "de"}},
                    SplitCase{"multibyte_character_split_across_chunks", {"\xc3", "\xa9\n"}, {"\xc3\xa9"}},
                    SplitCase{
                        "invalid_line_ends_everything", {"ok\n\xff\nlater\n", "more\n", "tail"}, {"ok"}},
                    SplitCase{"invalid_unterminated_line_dropped", {"ok\n", "\xc3"}, {"ok"}},
                    SplitCase{"surrogate_is_invalid", {"\xed\xa0\x80\n", "later\n"}, {}}),
    [](const auto& info) { return info.param.name; });

// feed() returns false from the chunk that completes an invalid line, and keeps returning false.
// The partial line begun before that chunk is never delivered.
TEST(LineSplitterStopTest, FeedReportsTheStop) {
  std::vector<std::string> lines;
  LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
  EXPECT_TRUE(splitter.feed("a\nparti"));
  EXPECT_FALSE(splitter.feed("al\xc0\x80\nb\n"));
  EXPECT_FALSE(splitter.feed("c\n"));
  splitter.finish();
  EXPECT_EQ(lines, std::vector<std::string>{"a"});
}

// Every chunk is accepted, and the 20000-byte line arrives whole with its CR removed.
TEST(LineSplitterLongLineTest, AssemblesALongLineAcrossManyChunks) {
  constexpr std::size_t line_size = 20000;
  constexpr std::size_t chunk_size = 777;  // does not divide the line, so chunks end mid-line
  std::string stream;
  for (std::size_t i = 0; i < line_size; ++i) {
    stream.push_back(static_cast<char>('a' + i % 26));
  }
  const std::string line = stream;
  stream += "\r\nnext\n";
  std::vector<std::string> lines;
  LineSplitter splitter([&lines](std::string text) { lines.push_back(std::move(text)); });
  for (std::size_t pos = 0; pos < stream.size(); pos += chunk_size) {
    ASSERT_TRUE(splitter.feed(std::string_view(stream).substr(pos, chunk_size)));
  }
  splitter.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{line, "next"}));
}

struct PieceCase {
  const char* name;
  std::string stream;
  std::vector<std::string> expected;
};

std::string letters(std::size_t count) { return std::string(count, 'a'); }

class LinePieceTest : public testing::TestWithParam<PieceCase> {};

TEST_P(LinePieceTest, LongLinesAreCutOnWholeCharacters) {
  // However the stream is cut into chunks, the pieces are the same.
  for (const std::size_t chunk_size :
       {std::size_t{1}, std::size_t{777}, OUTPUT_READ_BUFFER_SIZE, std::size_t{1} << 20}) {
    std::vector<std::string> lines;
    LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
    for (std::size_t pos = 0; pos < GetParam().stream.size(); pos += chunk_size) {
      splitter.feed(std::string_view(GetParam().stream).substr(pos, chunk_size));
    }
    splitter.finish();
    EXPECT_EQ(lines, GetParam().expected) << "chunks of " << chunk_size;
  }
}

constexpr std::size_t LIMIT = LOG_PIECE_LIMIT;

// A line of exactly LIMIT bytes stays one entry, and LIMIT + 1 gives LIMIT and then 1. A
// multi-byte character that would cross the limit moves whole into the next piece, leaving the
// first piece short: LIMIT − 1 letters before a two-byte character give a piece of LIMIT − 1. A
// character that ends exactly at LIMIT stays. A CR at the cut is not before an LF, so the next
// piece keeps it. A stray continuation at the cut delivers nothing, while an invalid rest still
// delivers the valid piece before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinePieceTest,
    testing::Values(
        PieceCase{"line_of_the_limit_is_one_entry", letters(LIMIT) + "\r\nb\n", {letters(LIMIT), "b"}},
        PieceCase{"one_byte_over_starts_a_piece", letters(LIMIT + 1), {letters(LIMIT), "a"}},
        PieceCase{"several_pieces_then_the_rest",
                  letters(2 * LIMIT + 5) + "\n",
                  {letters(LIMIT), letters(LIMIT), letters(5)}},
        PieceCase{"two_byte_character_moves_whole",
                  letters(LIMIT - 1) + "\xc3\xa9"
                                       "b\n",
                  {letters(LIMIT - 1),
                   "\xc3\xa9"
                   "b"}},
        PieceCase{"three_byte_character_moves_whole",
                  letters(LIMIT - 2) + "\xe2\x82\xac",
                  {letters(LIMIT - 2), "\xe2\x82\xac"}},
        PieceCase{"four_byte_character_that_fits_stays",
                  letters(LIMIT - 4) + "\xf0\x9f\x98\x80" + "z",
                  {letters(LIMIT - 4) + "\xf0\x9f\x98\x80", "z"}},
        PieceCase{"cr_at_the_cut_goes_to_the_next_piece", letters(LIMIT) + "\rx\n", {letters(LIMIT), "\rx"}},
        PieceCase{"stray_continuation_at_the_cut_stops", letters(LIMIT - 1) + "\x80\x80\nlater\n", {}},
        PieceCase{"invalid_rest_stops_after_the_valid_piece",
                  letters(LIMIT - 1) + "\xff"
                                       "b\nlater\n",
                  {letters(LIMIT - 1)}}),
    [](const auto& info) { return info.param.name; });

// The core writes the given bytes to its error pipe. run_output_reader splits them into lines and
// appends each one to the ring, which joins them as LogRing does.
TEST(OutputReaderTest, CarriesTheCoreLinesIntoTheRing) {
  // a, CRLF-terminated b, a bare LF, and an unterminated last line.
  auto core = test::launch(test::TEST_CORE, "acc!err=610a620d0a0a63");
  ASSERT_TRUE(core.has_value()) << core.error();
  LogRing ring;
  run_output_reader(core->error_pipe, ring);  // returns at the end of the stream
  EXPECT_EQ(ring.snapshot()->text(), "a\n\nb\n\n\n\nc\n");
  // Stops the core once its stream has been read to the end.
  core->process.terminate();
}

}  // namespace
}  // namespace morvane::hub
