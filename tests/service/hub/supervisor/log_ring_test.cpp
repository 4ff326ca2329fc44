#include "service/hub/supervisor/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::hub {
namespace {

struct JoinCase {
  const char* name;
  std::vector<std::string> lines;
  std::string expected;
};

class LogRingJoinTest : public testing::TestWithParam<JoinCase> {};

TEST_P(LogRingJoinTest, JoinsEntriesWithOneLineFeedBetween) {
  LogRing ring;
  for (const std::string& line : GetParam().lines) {
    ring.append(line);
  }
  EXPECT_EQ(ring.snapshot_text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogRingJoinTest,
                         testing::Values(JoinCase{"empty", {}, ""}, JoinCase{"one_line", {"x"}, "x\n"},
                                         JoinCase{"two_lines", {"a", "b"}, "a\n\nb\n"},
                                         JoinCase{"empty_entry", {"a", "", "b"}, "a\n\n\n\nb\n"},
                                         JoinCase{
                                             "kept_verbatim", {" a\r", "\xc3\xa9 "}, " a\r\n\n\xc3\xa9 \n"}),
                         [](const auto& info) { return info.param.name; });

std::string joined(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    text += (i == first ? "" : "\n") + std::to_string(i) + "\n";
  }
  return text;
}

TEST(LogRingTest, DropsTheOldestBeyondCapacityAndStaysInOrder) {
  LogRing ring;
  for (int i = 1; i <= 101; ++i) {
    ring.append(std::to_string(i));
  }
  EXPECT_EQ(ring.snapshot_text(), joined(2, 101));
  // Wrapping further keeps the order across the circular boundary.
  for (int i = 102; i <= 250; ++i) {
    ring.append(std::to_string(i));
  }
  EXPECT_EQ(ring.snapshot_text(), joined(151, 250));
}

TEST(LogRingTest, ConcurrentAppendsStayWholeAndSnapshotsAreConsistent) {
  constexpr int appends_per_writer = 2000;
  const std::string long_a(300, 'a');
  const std::string long_b(300, 'b');
  LogRing ring;
  auto writer = [&ring](const std::string& text) {
    for (int i = 0; i < appends_per_writer; ++i) {
      ring.append(text);
    }
  };
  std::thread first(writer, long_a);
  std::thread second(writer, long_b);
  // Snapshots taken while writers run must each consist of whole entries only.
  auto check = [&](const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::string_view entry = std::string_view(text).substr(pos, long_a.size() + 1);
      ASSERT_TRUE(entry == long_a + "\n" || entry == long_b + "\n") << "at " << pos;
      pos += entry.size();
      if (pos < text.size()) {
        ASSERT_EQ(text[pos], '\n');
        ++pos;
      }
    }
  };
  for (int i = 0; i < 200; ++i) {
    check(ring.snapshot_text());
  }
  first.join();
  second.join();
  const std::string final_text = ring.snapshot_text();
  check(final_text);
  EXPECT_EQ(final_text.size(), LOG_RING_CAPACITY * (long_a.size() + 2) - 1);
}

TEST(LogRingTest, ProcessWideRingCollectsAppendLog) {
  const std::string marker = "log-ring-test-marker";
  append_log(marker);
  EXPECT_TRUE(log_ring().snapshot_text().ends_with(marker + "\n"));
}

}  // namespace
}  // namespace morvane::hub
