/*
 * Checks the pressure rule's two choosers, close_for_memory and close_for_descriptors, against
 * tables of named holders. Each holder gives its ages relative to one fixed NOW. candidates_of
 * turns the holders into Candidate records in the same order, so a Closure's index points back
 * into the case's holder list, and names_of turns the chosen closures back into names for
 * comparison. The memory cases also build a MemoryShortage from the holders' own totals. Each
 * expected list states which holders must go, in which order and for which reason.
 */
#include "http/pressure_rule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.hpp"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using Time = Candidate::Time;

// Every case's ceiling is 100 KiB, and the low-water mark defaults to the same value, so a round
// closes down to the ceiling unless a case sets a lower mark.
constexpr std::size_t KIB = 1024;
constexpr std::size_t CEILING = 100 * KIB;
// A fixed instant far past the clock's epoch, so that NOW minus any age used here (600 s at most)
// is still a valid time.
const Time NOW = Time(1000h);

/// One holder of a case: what the rule sees, by name.
struct Holder {
  std::string name;
  // True for a connection, false for a stream; the descriptor cases expect a stream never to be
  // chosen, even when it holds the most and has been still the longest.
  bool connection = false;
  std::size_t held = 0;
  std::optional<std::chrono::milliseconds> idle_for;  // set: an idle connection
  std::chrono::milliseconds still_for{0};             // since its last progress
  std::size_t text_held = 0;
  // A closing holder's bytes go into the shortage's freeing total, and the descriptor case expects
  // such a connection ("told") to be passed over though it is the oldest idle one.
  bool closing = false;
};

/// A closure by name.
struct Closed {
  std::string name;
  Eviction why;
  bool operator==(const Closed&) const = default;
};

// Builds one Candidate per holder, in holder order, turning each age into a time before NOW; a
// holder without idle_for leaves idle_since unset, which marks a busy holder rather than an idle
// one.
std::vector<Candidate> candidates_of(const std::vector<Holder>& holders) {
  std::vector<Candidate> candidates;
  for (const Holder& holder : holders) {
    Candidate& candidate = candidates.emplace_back();
    candidate.connection = holder.connection;
    candidate.held = holder.held;
    if (holder.idle_for) candidate.idle_since = NOW - *holder.idle_for;
    candidate.last_progress = NOW - holder.still_for;
    candidate.text_held = holder.text_held;
    candidate.closing = holder.closing;
  }
  return candidates;
}

// Maps each closure to its holder's name by index; at() throws on an index outside the case, so a
// stray index fails the test instead of reading past the vector.
std::vector<Closed> names_of(const std::vector<Closure>& closures, const std::vector<Holder>& holders) {
  std::vector<Closed> named;
  for (const Closure& closure : closures) named.push_back({holders.at(closure.index).name, closure.why});
  return named;
}

// Lets gtest print expected and actual lists readably; any reason other than idle prints as
// stalled.
std::ostream& operator<<(std::ostream& out, const Closed& closed) {
  return out << closed.name << (closed.why == Eviction::idle ? " (idle)" : " (stalled)");
}

struct MemoryCase {
  std::string name;
  std::vector<Holder> holders;
  std::size_t waiter_needs;         // what the first waiter adds to the count (0: nobody waits)
  std::size_t dropped_text;         // counted beside the holders
  std::chrono::seconds waiter_for;  // since the waiter began to wait
  std::vector<Closed> closed;
  std::size_t low_water = CEILING;  // what a round closes down to
};

// Makes gtest print the case by its name instead of its raw bytes.
void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class MemoryRuleTest : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryRuleTest, ClosesWhatCoversTheShortageInOrder) {
  const MemoryCase& c = GetParam();
  const std::vector<Candidate> candidates = candidates_of(c.holders);
  MemoryShortage shortage;
  shortage.ceiling = CEILING;
  shortage.low_water = c.low_water;
  // The totals come from the holders themselves: holders_held sums every holding and freeing sums
  // those already closing. In the closing case, 50 + 40 = 90 KiB held plus a 50 KiB waiter is 140
  // KiB, 40 KiB past the ceiling, and the 50 KiB already freeing covers that, so nobody is
  // expected to close.
  for (const Candidate& candidate : candidates) {
    shortage.holders_held += candidate.held;
    if (candidate.closing) shortage.freeing += candidate.held;
  }
  shortage.dropped_text = c.dropped_text;
  shortage.waiter_needs = c.waiter_needs;
  // waiter_since is set only when someone waits. The dropped-text case expects R, still for 0 s
  // while the waiter has waited 5 s, to stay, though it holds as much text as P1.
  if (c.waiter_needs > 0) shortage.waiter_since = NOW - c.waiter_for;
  shortage.now = NOW;
  EXPECT_EQ(names_of(close_for_memory(candidates, shortage), c.holders), c.closed);
}

// With four heads of S + 15 = 31 KiB the total is 124 KiB, 24 KiB past the ceiling, so one head
// covers it. Adding the 6 KiB client makes 130 KiB; against a 70 KiB low-water mark 60 KiB must
// go, and that takes two heads (62 KiB).
constexpr auto S = 16 * KIB;  // a holding of a small request
constexpr Eviction IDLE = Eviction::idle;
constexpr Eviction STALLED = Eviction::stalled;

// Worked shortfalls: in "only as many as the waiter lacks", 90 KiB held plus 66 KiB wanted is 56
// KiB past the ceiling; S1's 30 KiB leaves 26 KiB, S2 covers the rest, and S3 stays. In the
// bytes-times-stillness case, S1 scores 60 KiB × 0 s = 0, so S2's 30 KiB closes the 30 KiB gap
// instead.
INSTANTIATE_TEST_SUITE_P(
    PressureRule, MemoryRuleTest,
    testing::Values(
        MemoryCase{"within the ceiling nobody goes", {{"A", true, 60 * KIB, {}, 50s}}, 30 * KIB, 0, 0s, {}},
        MemoryCase{"past the ceiling without a waiter the largest stalled holder goes",
                   {{"A", false, 130 * KIB, {}, 10s}, {"B", false, 10 * KIB, {}, 90s}},
                   0,
                   0,
                   0s,
                   {{"A", STALLED}}},
        MemoryCase{"idle connections go first, oldest first, then the stalled ones",
                   {{"young", true, 20 * KIB, 5s, 5s},
                    {"old", true, 20 * KIB, 50s, 50s},
                    {"empty", true, 0, 100s, 100s},
                    {"S", false, 70 * KIB, {}, 60s}},
                   50 * KIB,
                   0,
                   0s,
                   {{"old", IDLE}, {"young", IDLE}, {"S", STALLED}}},
        MemoryCase{"bytes times stillness ranks: a large holder that just moved is passed over",
                   {{"S1", true, 60 * KIB, {}, 0s}, {"S2", false, 30 * KIB, {}, 20s}},
                   40 * KIB,
                   0,
                   0s,
                   {{"S2", STALLED}}},
        MemoryCase{"only as many as the waiter lacks",
                   {{"S1", false, 30 * KIB, {}, 30s},
                    {"S2", false, 30 * KIB, {}, 20s},
                    {"S3", false, 30 * KIB, {}, 10s}},
                   66 * KIB,
                   0,
                   0s,
                   {{"S1", STALLED}, {"S2", STALLED}}},
        MemoryCase{"bytes of holders already closing count as freed",
                   {{"C", false, 50 * KIB, {}, 30s, 0, true}, {"S", false, 40 * KIB, {}, 30s}},
                   50 * KIB,
                   0,
                   0s,
                   {}},
        MemoryCase{"dropped text: stalled replies holding it go, not one that moved since the waiter began",
                   {{"P1", false, 0, {}, 30s, 90 * KIB},
                    {"P2", false, 0, {}, 20s, 90 * KIB},
                    {"R", false, 0, {}, 0s, 90 * KIB},
                    {"N", false, 5 * KIB, {}, 60s}},
                   10 * KIB,
                   90 * KIB,
                   5s,
                   {{"P1", STALLED}}},
        MemoryCase{"a connection idle for less than the idle age is not taken for idle",
                   {{"fresh", true, 40 * KIB, 0s, 0s}, {"S", false, 40 * KIB, {}, 10s}},
                   30 * KIB,
                   0,
                   0s,
                   {{"S", STALLED}}},
        MemoryCase{"dropped text without a waiter closes nobody",
                   {{"P", false, 0, {}, 30s, 120 * KIB}},
                   0,
                   120 * KIB,
                   0s,
                   {}},
        MemoryCase{"heads within their share count: past the ceiling the stillest goes",
                   {{"H1", true, S + 15 * KIB, {}, 5s},
                    {"H2", true, S + 15 * KIB, {}, 4s},
                    {"H3", true, S + 15 * KIB, {}, 3s},
                    {"H4", true, S + 15 * KIB, {}, 2s}},
                   0,
                   0,
                   0s,
                   {{"H1", STALLED}}},
        MemoryCase{"a round closes down to the low-water mark, and the client that just moved stays",
                   {{"H1", true, S + 15 * KIB, {}, 5s},
                    {"H2", true, S + 15 * KIB, {}, 4s},
                    {"H3", true, S + 15 * KIB, {}, 3s},
                    {"H4", true, S + 15 * KIB, {}, 2s},
                    {"client", true, 6 * KIB, {}, 0s}},
                   0,
                   0,
                   0s,
                   {{"H1", STALLED}, {"H2", STALLED}},
                   70 * KIB},
        MemoryCase{"idle connections go whatever their size, a small one too",
                   {{"small", true, 4 * KIB, 30s, 30s},
                    {"H", true, S + 15 * KIB, {}, 5s},
                    {"other", true, 70 * KIB, {}, 1s}},
                   0,
                   0,
                   0s,
                   {{"small", IDLE}, {"H", STALLED}},
                   80 * KIB},
        MemoryCase{
            "idle a while, stalled a while, then bytes times time whether idle or not: a client between "
            "two requests goes last",
            {{"kept", true, 45 * KIB, {}, 0ms},
             {"between", true, 17 * KIB, 0ms, 0ms},
             {"moving", true, 20 * KIB, {}, 40ms},
             {"silent", true, KIB, 800ms, 800ms},
             {"stalled", false, 20 * KIB, {}, 2s},
             {"idle", true, 3 * KIB, 5s, 5s}},
            0,
            0,
            0s,
            {{"idle", IDLE}, {"stalled", STALLED}, {"silent", IDLE}, {"moving", STALLED}, {"kept", STALLED}},
            40 * KIB},
        MemoryCase{"within the stillness resolution bytes alone rank: the large stream goes, not the client "
                   "that waits a moment for its body",
                   {{"client", true, 40 * KIB, {}, 6ms}, {"stream", false, 70 * KIB, {}, 0ms}},
                   0,
                   0,
                   0s,
                   {{"stream", STALLED}},
                   70 * KIB},
        MemoryCase{"under the ceiling the low-water mark closes nobody",
                   {{"A", true, 90 * KIB, {}, 50s}},
                   0,
                   0,
                   0s,
                   {},
                   50 * KIB}),
    [](const auto& info) { return test::case_name(info.param.name); });

// Carries no shortage: close_for_descriptors takes only the candidates and the current time.
struct DescriptorCase {
  std::string name;
  std::vector<Holder> holders;
  std::vector<Closed> closed;
};

void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

class DescriptorRuleTest : public testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorRuleTest, ClosesSettledIdleThenStalledThenBrieflyIdleThenMovingConnections) {
  const DescriptorCase& c = GetParam();
  EXPECT_EQ(names_of(close_for_descriptors(candidates_of(c.holders), NOW), c.holders), c.closed);
}

INSTANTIATE_TEST_SUITE_P(
    PressureRule, DescriptorRuleTest,
    testing::Values(
        DescriptorCase{"idle connections oldest first, whatever they hold; busy ones stay",
                       {{"busy", true, S + 60 * KIB, {}, 600s},
                        {"young", true, 0, 5s, 5s},
                        {"old", true, 0, 50s, 50s},
                        {"told", true, 0, 90s, 90s, 0, true}},
                       {{"old", IDLE}, {"young", IDLE}}},
        DescriptorCase{
            "with none idle, busy connections by bytes times stillness; streams have no descriptor",
            {{"stream", false, S + 60 * KIB, {}, 600s},
             {"small", true, 0, {}, 10s},
             {"large", true, S, {}, 10s}},
            {{"large", STALLED}, {"small", STALLED}}},
        DescriptorCase{
            "a client between two requests goes only after the stalled connections",
            {{"between", true, 0, 0s, 0s}, {"stalled", true, S, {}, 5s}, {"moving", true, S, {}, 0s}},
            {{"stalled", STALLED}}},
        DescriptorCase{"a connection idle a moment goes before a busy one that moves",
                       {{"moving", true, S, {}, 0s}, {"between", true, 0, 0s, 0s}},
                       {{"between", IDLE}}},
        DescriptorCase{"nothing to close", {{"stream", false, S, {}, 10s}}, {}}),
    [](const auto& info) { return test::case_name(info.param.name); });

// Builds DRAIN_BATCH + 1 idle connections, each idle one second less than the one before (1000 s,
// 999 s, …), so oldest-first order matches index order. The rule must then stop after DRAIN_BATCH
// closures and leave the youngest, at index DRAIN_BATCH.
TEST(PressureRule, ShortDescriptorsCloseOneBatchAtMost) {
  std::vector<Holder> holders;
  for (std::size_t i = 0; i <= DRAIN_BATCH; ++i)
    holders.push_back({"idle" + std::to_string(i), true, 0, std::chrono::seconds(1000 - i), 0s});
  const std::vector<Closure> closed = close_for_descriptors(candidates_of(holders), NOW);
  ASSERT_EQ(closed.size(), DRAIN_BATCH);
  EXPECT_EQ(closed.front().index, 0u);  // the oldest
  EXPECT_EQ(closed.back().index, DRAIN_BATCH - 1);
}

}  // namespace
}  // namespace morvane::http
