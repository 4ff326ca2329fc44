#include "http/pressure_rule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/memory_ledger.hpp"
#include "support/case_name.hpp"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using Time = Candidate::Time;

constexpr std::size_t KIB = 1024;
constexpr std::size_t CEILING = 100 * KIB;
const Time NOW = Time(1000h);

/// One holder of a case: what the rule sees, by name.
struct Holder {
  std::string name;
  bool connection = false;
  std::size_t held = 0;
  std::optional<std::chrono::seconds> idle_for;  // set: an idle connection
  std::chrono::seconds still_for{0};             // since its last progress
  std::size_t text_held = 0;
  bool closing = false;
};

/// A closure by name.
struct Closed {
  std::string name;
  Eviction why;
  bool operator==(const Closed&) const = default;
};

std::vector<Candidate> candidates_of(const std::vector<Holder>& holders) {
  std::vector<Candidate> candidates;
  for (const Holder& holder : holders) {
    Candidate& candidate = candidates.emplace_back();
    candidate.connection = holder.connection;
    candidate.held = holder.held;
    candidate.counted = MemoryLedger::counted(holder.held);
    if (holder.idle_for) candidate.idle_since = NOW - *holder.idle_for;
    candidate.last_progress = NOW - holder.still_for;
    candidate.text_held = holder.text_held;
    candidate.closing = holder.closing;
  }
  return candidates;
}

std::vector<Closed> names_of(const std::vector<Closure>& closures, const std::vector<Holder>& holders) {
  std::vector<Closed> named;
  for (const Closure& closure : closures) named.push_back({holders.at(closure.index).name, closure.why});
  return named;
}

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
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class MemoryRuleTest : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryRuleTest, ClosesWhatCoversTheShortageInOrder) {
  const MemoryCase& c = GetParam();
  const std::vector<Candidate> candidates = candidates_of(c.holders);
  MemoryShortage shortage;
  shortage.ceiling = CEILING;
  for (const Candidate& candidate : candidates) {
    shortage.holders_counted += candidate.counted;
    if (candidate.closing) shortage.freeing += candidate.counted;
  }
  shortage.dropped_text = c.dropped_text;
  shortage.waiter_needs = c.waiter_needs;
  if (c.waiter_needs > 0) shortage.waiter_since = NOW - c.waiter_for;
  shortage.now = NOW;
  EXPECT_EQ(names_of(close_for_memory(candidates, shortage), c.holders), c.closed);
}

constexpr auto S = 16 * KIB;  // the share: held bytes within it count nothing
constexpr Eviction IDLE = Eviction::idle;
constexpr Eviction STALLED = Eviction::stalled;

INSTANTIATE_TEST_SUITE_P(
    PressureRule, MemoryRuleTest,
    testing::Values(
        MemoryCase{
            "within the ceiling nobody goes", {{"A", true, S + 60 * KIB, {}, 50s}}, 30 * KIB, 0, 0s, {}},
        MemoryCase{"past the ceiling without a waiter the largest stalled holder goes",
                   {{"A", false, S + 130 * KIB, {}, 10s}, {"B", false, S + 10 * KIB, {}, 90s}},
                   0,
                   0,
                   0s,
                   {{"A", STALLED}}},
        MemoryCase{"idle holders of counted bytes go first, oldest first, then the stalled ones",
                   {{"young", true, S + 20 * KIB, 5s, 5s},
                    {"old", true, S + 20 * KIB, 50s, 50s},
                    {"empty", true, 0, 100s, 100s},
                    {"S", false, S + 70 * KIB, {}, 60s}},
                   50 * KIB,
                   0,
                   0s,
                   {{"old", IDLE}, {"young", IDLE}, {"S", STALLED}}},
        MemoryCase{"bytes times stillness ranks: a large holder that just moved is passed over",
                   {{"S1", true, S + 60 * KIB, {}, 0s}, {"S2", false, S + 30 * KIB, {}, 20s}},
                   40 * KIB,
                   0,
                   0s,
                   {{"S2", STALLED}}},
        MemoryCase{"only as many as the waiter lacks",
                   {{"S1", false, S + 30 * KIB, {}, 30s},
                    {"S2", false, S + 30 * KIB, {}, 20s},
                    {"S3", false, S + 30 * KIB, {}, 10s}},
                   66 * KIB,
                   0,
                   0s,
                   {{"S1", STALLED}, {"S2", STALLED}}},
        MemoryCase{"bytes of holders already closing count as freed",
                   {{"C", false, S + 50 * KIB, {}, 30s, 0, true}, {"S", false, S + 40 * KIB, {}, 30s}},
                   50 * KIB,
                   0,
                   0s,
                   {}},
        MemoryCase{"dropped text: stalled replies holding it go, not one that moved since the waiter began",
                   {{"P1", false, 0, {}, 30s, 90 * KIB},
                    {"P2", false, 0, {}, 20s, 90 * KIB},
                    {"R", false, 0, {}, 0s, 90 * KIB},
                    {"N", false, S + 5 * KIB, {}, 60s}},
                   10 * KIB,
                   90 * KIB,
                   5s,
                   {{"P1", STALLED}}},
        MemoryCase{"a connection idle for less than the idle age is not taken for idle",
                   {{"fresh", true, S + 40 * KIB, 0s, 0s}, {"S", false, S + 40 * KIB, {}, 10s}},
                   30 * KIB,
                   0,
                   0s,
                   {{"S", STALLED}}},
        MemoryCase{"dropped text without a waiter closes nobody",
                   {{"P", false, 0, {}, 30s, 120 * KIB}},
                   0,
                   120 * KIB,
                   0s,
                   {}}),
    [](const auto& info) { return test::case_name(info.param.name); });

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
