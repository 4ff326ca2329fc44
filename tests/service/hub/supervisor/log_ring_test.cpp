/*
 * Tests LogRing, a bounded list of text entries whose snapshots are shared, unchanging lists. Text
 * puts an LF after each entry and one more LF between entries, and a snapshot can also be sent
 * piece by piece as an HTTP body. Other tests check that the oldest entries are dropped past
 * capacity and that concurrent appends and snapshots only ever see whole entries. They also check
 * that snapshots share entry storage, and that dropped_log_bytes counts a dropped entry only while
 * some snapshot still holds it. The last test checks the process-wide ring behind append_log.
 */
#include "service/hub/supervisor/log_ring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::hub {
namespace {

// One named input, the lines appended in order, and the exact text the snapshot must give.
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
  const auto snapshot = ring.snapshot();
  EXPECT_EQ(snapshot->text(), GetParam().expected);
  // Like the body's content length, the size is known before any text is built.
  EXPECT_EQ(snapshot->size(), GetParam().expected.size());  // the content-length, before any byte is sent
  // As a writer sends it: each entry from the ring's own storage, the separators between them.
  http::OutgoingBody body{http::Body(snapshot)};
  std::string sent;
  std::array<std::string_view, 3> views;
  // peek returns how many views it filled, and 0 at the end. Taking only the first view and
  // advancing past it walks every piece once, in order.
  while (body.peek(views) > 0) {
    sent += views[0];
    body.advance(views[0].size());
  }
  EXPECT_EQ(sent, GetParam().expected);
}

// An empty ring gives an empty text. An empty entry still adds its own LF and the separators
// around it, so three entries give "a", then four LFs, then "b". The long case puts a 65536-byte
// entry between short ones.
INSTANTIATE_TEST_SUITE_P(Cases, LogRingJoinTest,
                         testing::Values(JoinCase{"empty", {}, ""}, JoinCase{"one_line", {"x"}, "x\n"},
                                         JoinCase{"two_lines", {"a", "b"}, "a\n\nb\n"},
                                         JoinCase{"empty_entry", {"a", "", "b"}, "a\n\n\n\nb\n"},
                                         JoinCase{
                                             "kept_verbatim", {" a\r", "\xc3\xa9 "}, " a\r\n\n\xc3\xa9 \n"},
                                         JoinCase{"longest_piece_between_short_ones",
                                                  {"", std::string(65536, 'p'), "x"},
                                                  "\n\n" + std::string(65536, 'p') + "\n\nx\n"}),
                         [](const auto& info) { return info.param.name; });

// Builds the text expected for entries first to last. For example, joined(2, 3) is "2\n\n3\n".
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
  // 101 appends into 100 slots drop entry 1.
  EXPECT_EQ(ring.snapshot()->text(), joined(2, 101));
  // Wrapping further keeps the order across the circular boundary.
  for (int i = 102; i <= 250; ++i) {
    ring.append(std::to_string(i));
  }
  // After 250 appends only the last 100, 151 to 250, remain, with the write position wrapped past
  // the start more than once.
  EXPECT_EQ(ring.snapshot()->text(), joined(151, 250));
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
    check(ring.snapshot()->text());
  }
  first.join();
  second.join();
  const std::string final_text = ring.snapshot()->text();
  check(final_text);
  // A full ring of 300-byte entries costs 302 bytes each, counting the entry's own LF and a
  // separator. The last entry has no separator, hence the minus one.
  EXPECT_EQ(final_text.size(), LOG_RING_CAPACITY * (long_a.size() + 2) - 1);
}

/// Fills `ring` with `count` entries of `size` bytes each (the LF included) made of `fill`.
void fill_ring(LogRing& ring, std::size_t count, std::size_t size, char fill) {
  // size - 1 letters, because the LF the ring adds completes the size. For example, 65536 gives
  // 65535 letters.
  for (std::size_t i = 0; i < count; ++i) ring.append(std::string(size - 1, fill));
}

TEST(LogRingTest, SnapshotsShareTheEntriesInsteadOfCopyingThem) {
  LogRing ring;
  fill_ring(ring, LOG_RING_CAPACITY, 65536, 'a');
  const auto first = ring.snapshot();
  const auto second = ring.snapshot();
  EXPECT_EQ(first, second);  // nothing was appended in between: one list for both
  ring.append("b");
  const auto third = ring.snapshot();
  ASSERT_NE(third, first);
  // After the append dropped the oldest entry, the second entry of first is the first entry of
  // third. Its bytes sit at the same address in both.
  EXPECT_EQ(first->piece(2).data(), third->piece(0).data());  // the same entry, not a copy
  EXPECT_TRUE(third->text().ends_with("\nb\n"));
  // 100 entries of 65536 bytes each, plus 99 separators: 100 × 65537 − 1.
  EXPECT_EQ(first->size(), LOG_RING_CAPACITY * 65537 - 1);
}

TEST(LogRingTest, EntriesDroppedWhileHeldCountAsDroppedTextUntilTheLastHolderGoes) {
  constexpr std::size_t entry_size = 65536;
  const std::size_t before = dropped_log_bytes();
  LogRing ring;
  fill_ring(ring, LOG_RING_CAPACITY, entry_size, 'a');
  auto held = ring.snapshot();
  const std::string held_text = held->text();

  // The 30 entries dropped here are still held by held, so they count.
  fill_ring(ring, 30, entry_size, 'b');
  EXPECT_EQ(dropped_log_bytes() - before, 30 * entry_size);
  auto later = ring.snapshot();  // holds 70 of the first entries, which are still in the ring
  fill_ring(ring, LOG_RING_CAPACITY, entry_size, 'c');
  // The 100 new entries drop the 70 remaining first-fill entries and the 30 second-fill ones, all
  // held by later, on top of the earlier 30.
  EXPECT_EQ(dropped_log_bytes() - before, (LOG_RING_CAPACITY + 30) * entry_size);
  EXPECT_EQ(held->text(), held_text);  // what a pending reply sends is untouched

  held.reset();
  // held's 30 dropped entries are freed. The 70 it shares with later stay counted.
  EXPECT_EQ(dropped_log_bytes() - before, 100 * entry_size);  // 70 of the first, 30 of the second fill
  later.reset();
  EXPECT_EQ(dropped_log_bytes(), before);
}

TEST(LogRingTest, EntriesDroppedWhileNobodyHoldsThemAreNotCounted) {
  const std::size_t before = dropped_log_bytes();
  LogRing ring;
  fill_ring(ring, LOG_RING_CAPACITY, 1000, 'a');
  ring.snapshot();  // taken and let go
  // Entries that no snapshot holds are freed when dropped, so nothing is counted.
  fill_ring(ring, 2 * LOG_RING_CAPACITY, 1000, 'b');
  EXPECT_EQ(dropped_log_bytes(), before);
}

// Two writers append 5000 entries each while up to eight snapshots are held, released oldest
// first. Every byte counted must be uncounted once, so the total returns to its start.
TEST(LogRingTest, DroppedCountReturnsToZeroAfterConcurrentAppendsAndSnapshots) {
  const std::size_t before = dropped_log_bytes();
  {
    LogRing ring;
    auto writer = [&ring] { fill_ring(ring, 5000, 200, 'w'); };
    std::thread first(writer);
    std::thread second(writer);
    std::vector<std::shared_ptr<const LogSnapshot>> held;
    for (int i = 0; i < 2000; ++i) {
      held.push_back(ring.snapshot());
      if (held.size() > 8) held.erase(held.begin());  // replies end in another order than they began
    }
    first.join();
    second.join();
    held.clear();
  }
  EXPECT_EQ(dropped_log_bytes(), before);
}

TEST(LogRingTest, ProcessWideRingCollectsAppendLog) {
  const std::string marker = "log-ring-test-marker";
  append_log(marker);
  // The ring is process-wide and may already hold lines, so only the end is checked.
  EXPECT_TRUE(log_ring().snapshot()->text().ends_with(marker + "\n"));
}

}  // namespace
}  // namespace morvane::hub
