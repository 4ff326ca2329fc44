#include "http/memory_budget.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.hpp"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t KIB = 1024;
constexpr std::size_t CEILING = 100 * KIB;

/// Holders of one budget on one io_context, a clock that moves only when told, and the notes.
class BudgetFixture {
 public:
  using Kind = BudgetHolder::Kind;

  /// What the test sees of one holder.
  struct Seen {
    std::unique_ptr<BudgetHolder> holder;
    std::optional<Eviction> evicted;
    std::optional<bool> granted;  // the outcome of its last wait
  };

  BudgetFixture()
      : budget_(
            CEILING, [this] { return now_; }, [this](std::string_view line) { notes.emplace_back(line); }) {}

  /// A holder that holds `held` bytes, idle for `idle_for` (connections only) or busy, whose last
  /// progress was `still_for` ago. A closed holder is destroyed, as a closed connection would be,
  /// unless `stays` holds.
  BudgetHolder& add(const std::string& name, Kind kind, std::size_t held,
                    std::optional<std::chrono::seconds> idle_for, std::chrono::seconds still_for,
                    bool stays = false) {
    const auto start = now_;
    now_ = start - std::max(still_for, idle_for.value_or(0s));
    Seen& seen = holders[name];
    seen.holder = std::make_unique<BudgetHolder>(budget_, context.get_executor(), kind,
                                                 [this, name, stays](Eviction why) {
                                                   holders[name].evicted = why;
                                                   if (!stays) holders[name].holder.reset();
                                                 });
    BudgetHolder& holder = *seen.holder;
    now_ = start;
    // Marked with readings of the past, as a connection passes the reading of the read that moved it.
    holder.set_idle(false);
    holder.note_progress(start - still_for);
    if (idle_for) holder.set_idle(true, start - *idle_for);
    holder.charge(held);
    return holder;
  }

  /// Starts `name`'s request for `bytes` more; its outcome lands in `granted`.
  void ask_for(const std::string& name, std::size_t bytes) {
    asio::co_spawn(
        context,
        [this, name, bytes]() -> asio::awaitable<void> {
          BudgetHolder& holder = *holders[name].holder;
          const bool granted = co_await holder.resize_to(holder.held() + bytes);
          holders[name].granted = granted;
        },
        asio::detached);
    settle();
  }

  /// Runs everything that is ready.
  void settle() {
    context.restart();
    context.poll();
  }

  /// The names of the holders that the pressure rule closed for `why`.
  std::vector<std::string> evicted(Eviction why) const {
    std::vector<std::string> names;
    for (const auto& [name, seen] : holders)
      if (seen.evicted == why) names.push_back(name);
    return names;
  }

  void advance(MemoryBudget::Clock::duration by) { now_ += by; }
  MemoryBudget& budget() { return budget_; }

 private:
  MemoryBudget::Clock::time_point now_{std::chrono::hours(1000)};
  MemoryBudget budget_;

 public:
  // After the budget, so that they go first.
  asio::io_context context;
  std::map<std::string, Seen> holders;
  std::vector<std::string> notes;
};

using Kind = BudgetHolder::Kind;
using Names = std::vector<std::string>;

struct HolderState {
  std::string name;
  Kind kind;
  std::size_t held;
  std::optional<std::chrono::seconds> idle_for;  // set: an idle connection
  std::chrono::seconds still_for;                // since its last progress
};

struct PressureCase {
  std::string name;
  std::vector<HolderState> holders;
  std::size_t asked;  // bytes the holder "W" (busy, progressing now, holding nothing) asks for
  bool proceeds;      // W is granted at once, or after the closed holders are gone
  Names closed_idle;
  Names closed_stalled;
};

void PrintTo(const PressureCase& c, std::ostream* out) { *out << c.name; }

class PressureRuleTest : public testing::TestWithParam<PressureCase> {};

TEST_P(PressureRuleTest, WhoWaitsWhoProceedsWhoIsClosed) {
  const PressureCase& c = GetParam();
  BudgetFixture fixture;
  for (const HolderState& state : c.holders)
    fixture.add(state.name, state.kind, state.held, state.idle_for, state.still_for);
  fixture.add("W", Kind::stream, 0, std::nullopt, 0s);
  fixture.ask_for("W", c.asked);
  fixture.settle();  // closed holders leave, which may grant W

  EXPECT_EQ(fixture.evicted(Eviction::idle), c.closed_idle);
  EXPECT_EQ(fixture.evicted(Eviction::stalled), c.closed_stalled);
  if (c.proceeds) {
    EXPECT_EQ(fixture.holders["W"].granted, true);
    EXPECT_EQ(fixture.budget().waiting(), 0u);
  } else {
    EXPECT_EQ(fixture.holders["W"].granted, std::nullopt) << "W should still wait";
    EXPECT_EQ(fixture.budget().waiting(), 1u);
  }
  std::size_t charged = 0;  // what the holders took before W asked, past the ceiling or not
  for (const HolderState& state : c.holders) charged += state.held;
  if (charged <= CEILING) EXPECT_LE(fixture.budget().used(), CEILING);
}

// Every byte counts, shares included; past the ceiling (100 KiB) the rule closes down to 7/8 of it.
INSTANTIATE_TEST_SUITE_P(
    MemoryBudget, PressureRuleTest,
    testing::Values(
        PressureCase{"room left: the request proceeds and nobody is closed",
                     {{"A", Kind::connection, 60 * KIB, std::nullopt, 50s}},
                     30 * KIB,
                     true,
                     {},
                     {}},
        PressureCase{"a charge past the ceiling closes its holder, and a request within the share proceeds",
                     {{"A", Kind::stream, 130 * KIB, std::nullopt, 0s}},
                     GUARANTEED_SHARE_BYTES,
                     true,
                     {},
                     {"A"}},
        PressureCase{
            "spent: the holder with the most bytes for the longest goes, idle ones holding nothing stay",
            {{"I", Kind::connection, 0, 100s, 100s},
             {"S1", Kind::connection, 76 * KIB, std::nullopt, 10s},
             {"S2", Kind::stream, 46 * KIB, std::nullopt, 15s}},
            40 * KIB,
            true,
            {},
            {"S1"}},
        PressureCase{"a larger holder that just progressed is passed over for a smaller one stalled long",
                     {{"S1", Kind::connection, 76 * KIB, std::nullopt, 0s},
                      {"S2", Kind::stream, 46 * KIB, std::nullopt, 20s}},
                     20 * KIB,
                     true,
                     {},
                     {"S2"}},
        PressureCase{"stalled holders are closed down to the low-water mark, not all of them",
                     {{"S1", Kind::stream, 30 * KIB, std::nullopt, 30s},
                      {"S2", Kind::stream, 30 * KIB, std::nullopt, 20s},
                      {"S3", Kind::stream, 30 * KIB, std::nullopt, 10s}},
                     40 * KIB,
                     true,
                     {},
                     {"S1", "S2"}},
        PressureCase{
            "an idle connection goes before any stalled one",
            {{"I", Kind::connection, 46 * KIB, 5s, 5s}, {"S", Kind::stream, 76 * KIB, std::nullopt, 60s}},
            20 * KIB,
            true,
            {"I"},
            {}},
        PressureCase{"nothing holds budget but the waiter: it waits and nobody is closed",
                     {{"I", Kind::connection, 0, 100s, 100s}},
                     CEILING + 1,
                     false,
                     {},
                     {}},
        PressureCase{
            "heads within their share count: past the ceiling the stillest go, a small request proceeds",
            {{"H1", Kind::connection, CONNECTION_SHARE_BYTES - KIB, std::nullopt, 5s},
             {"H2", Kind::connection, CONNECTION_SHARE_BYTES - KIB, std::nullopt, 4s},
             {"H3", Kind::connection, CONNECTION_SHARE_BYTES - KIB, std::nullopt, 3s},
             {"H4", Kind::connection, CONNECTION_SHARE_BYTES - KIB, std::nullopt, 2s}},
            10 * KIB,
            true,
            {},
            {"H1", "H2"}},
        PressureCase{"the busy holder with the most bytes goes before connections idle a moment",
                     {{"fresh", Kind::connection, KIB, 0s, 0s},
                      {"between", Kind::connection, KIB, 0s, 0s},
                      {"B", Kind::connection, 90 * KIB, std::nullopt, 0s}},
                     20 * KIB,
                     true,
                     {},
                     {"B"}}),
    [](const auto& info) { return test::case_name(info.param.name); });

TEST(MemoryBudget, AWaiterThatIsItselfTheStalledHolderIsClosedAndItsWaitFails) {
  BudgetFixture fixture;
  fixture.add("S", Kind::connection, 100 * KIB, std::nullopt, 60s, /*stays=*/true);
  fixture.add("W", Kind::stream, 16 * KIB, std::nullopt, 0s);
  fixture.ask_for("S", 20 * KIB);
  EXPECT_EQ(fixture.holders["S"].evicted, Eviction::stalled);
  EXPECT_EQ(fixture.holders["S"].granted, false);
  EXPECT_EQ(fixture.budget().waiting(), 0u);
}

TEST(MemoryBudget, AConnectionWhoseRequestTheServiceWorksOnIsTakenForOneThatMoves) {
  BudgetFixture fixture;
  fixture.add("served", Kind::connection, 45 * KIB, std::nullopt, 30s).set_serving(true);
  fixture.add("stalled", Kind::stream, 45 * KIB, std::nullopt, 10s);
  fixture.add("W", Kind::stream, 0, std::nullopt, 0s);
  fixture.ask_for("W", 20 * KIB);
  fixture.settle();
  EXPECT_EQ(fixture.evicted(Eviction::stalled), Names{"stalled"});
  EXPECT_EQ(fixture.holders["W"].granted, true);
}

TEST(MemoryBudget, WaitersAreGrantedInOrderAndASmallOneDoesNotPassALargeOne) {
  BudgetFixture fixture;
  // A and the waiters' shares fill the budget; the rule tells A to close, but it stays until it
  // gives bytes back.
  fixture.add("A", Kind::stream, CEILING - 2 * GUARANTEED_SHARE_BYTES, std::nullopt, 0s, /*stays=*/true);
  fixture.add("W1", Kind::stream, GUARANTEED_SHARE_BYTES, std::nullopt, 0s);
  fixture.add("W2", Kind::stream, GUARANTEED_SHARE_BYTES, std::nullopt, 0s);
  fixture.ask_for("W1", 50 * KIB);
  fixture.ask_for("W2", 10 * KIB);
  EXPECT_EQ(fixture.evicted(Eviction::stalled), Names{"A"});
  EXPECT_EQ(fixture.budget().waiting(), 2u);

  fixture.holders["A"].holder->release(30 * KIB);  // room for W2, not for W1
  fixture.settle();
  EXPECT_EQ(fixture.holders["W1"].granted, std::nullopt);
  EXPECT_EQ(fixture.holders["W2"].granted, std::nullopt) << "W2 passed W1";

  fixture.holders["A"].holder.reset();
  fixture.settle();
  EXPECT_EQ(fixture.holders["W1"].granted, true);
  EXPECT_EQ(fixture.holders["W2"].granted, true);
  EXPECT_EQ(fixture.budget().used(), 2 * GUARANTEED_SHARE_BYTES + 60 * KIB);
}

TEST(MemoryBudget, ChargesPastTheCeilingMakeTheHolderWaitForRoomUntilBytesAreGivenBack) {
  BudgetFixture fixture;
  BudgetHolder& other = fixture.add("O", Kind::connection, 0, std::nullopt, 0s, /*stays=*/true);
  other.charge(80 * KIB);
  BudgetHolder& reader = fixture.add("R", Kind::connection, 0, std::nullopt, 0s);
  reader.charge(30 * KIB);  // data the peer was entitled to send
  EXPECT_TRUE(reader.over_ceiling());

  std::optional<bool> room;
  asio::co_spawn(
      fixture.context, [&]() -> asio::awaitable<void> { room = co_await reader.wait_for_room(); },
      asio::detached);
  fixture.settle();
  EXPECT_EQ(room, std::nullopt);
  other.release(10 * KIB);
  fixture.settle();
  EXPECT_EQ(room, true);
  EXPECT_FALSE(reader.over_ceiling());
}

TEST(MemoryBudget, OutsideBytesPastTheCeilingMakeAnAcquireWaitWithoutClosingAnyoneUntilGivenBack) {
  BudgetFixture fixture;
  BudgetHolder& stalled = fixture.add("S", Kind::stream, 30 * KIB, std::nullopt, 60s);
  fixture.add("W", Kind::connection, 0, std::nullopt, 0s);
  fixture.add("small", Kind::connection, 0, std::nullopt, 0s);
  fixture.budget().add_dropped_text(CEILING - 20 * KIB);
  EXPECT_EQ(fixture.budget().used(), CEILING + 10 * KIB);
  // Connections are not told to stop reading: closing holders would free none of these bytes.
  EXPECT_FALSE(stalled.over_ceiling());

  fixture.ask_for("W", CONNECTION_SHARE_BYTES + 8 * KIB);
  EXPECT_EQ(fixture.holders["W"].granted, std::nullopt);
  EXPECT_EQ(fixture.budget().waiting(), 1u);
  fixture.ask_for("small", KIB);  // within its share it proceeds, waiters or not
  EXPECT_EQ(fixture.holders["small"].granted, true);
  EXPECT_TRUE(fixture.evicted(Eviction::stalled).empty());
  EXPECT_TRUE(fixture.evicted(Eviction::idle).empty());
  EXPECT_TRUE(fixture.notes.empty());

  fixture.budget().remove_dropped_text(30 * KIB);  // 21 KiB short still
  fixture.settle();
  EXPECT_EQ(fixture.holders["W"].granted, std::nullopt);
  fixture.budget().remove_dropped_text(30 * KIB);
  fixture.settle();
  EXPECT_EQ(fixture.holders["W"].granted, true);
  EXPECT_EQ(fixture.budget().used(), 91 * KIB);
  fixture.budget().remove_dropped_text(CEILING);  // more than is counted: only what is counted goes
  EXPECT_EQ(fixture.budget().used(), 71 * KIB);
}

TEST(MemoryBudget, AWaiterShortOfRoomThatDroppedTextTakesClosesTheStalledRepliesHoldingItNotOneBeingRead) {
  BudgetFixture fixture;
  // Three replies keep the same 90 KiB of dropped text alive; it is freed once the last is gone.
  constexpr std::size_t DROPPED = 90 * KIB;
  fixture.add("P1", Kind::stream, 0, std::nullopt, 30s).set_text_held(DROPPED);
  fixture.add("P2", Kind::stream, 0, std::nullopt, 20s).set_text_held(DROPPED);
  fixture.add("R", Kind::stream, 0, std::nullopt, 0s, /*stays=*/true).set_text_held(DROPPED);  // being read
  fixture.add("N", Kind::stream, GUARANTEED_SHARE_BYTES + 5 * KIB, std::nullopt, 60s);  // holds no text
  fixture.add("W", Kind::stream, GUARANTEED_SHARE_BYTES, std::nullopt, 0s);
  fixture.budget().add_dropped_text(DROPPED);

  // 127 KiB in use; W asks for 10 KiB more. P1 goes first; its going frees nothing, as the others
  // still hold the text, so the next round takes P2. R moved since W began to wait: it stays.
  fixture.ask_for("W", 10 * KIB);
  fixture.settle();
  EXPECT_EQ(fixture.evicted(Eviction::stalled), (Names{"P1", "P2"}));
  EXPECT_EQ(fixture.holders["W"].granted, std::nullopt);

  fixture.holders["R"].holder.reset();  // its reply was read: the text goes with it
  fixture.budget().remove_dropped_text(DROPPED);
  fixture.settle();
  EXPECT_EQ(fixture.holders["W"].granted, true);
  EXPECT_EQ(fixture.evicted(Eviction::stalled), (Names{"P1", "P2"}));
}

TEST(MemoryBudget, ShortDescriptorsCloseABatchOfIdleConnectionsOldestFirstAndBusyOnesOnlyWhenNoneIsIdle) {
  BudgetFixture fixture;
  // One more idle connection than a batch: the youngest stays.
  for (std::size_t i = 0; i <= DRAIN_BATCH; ++i) {
    const auto age = std::chrono::seconds(1000 - i);
    fixture.add("idle" + std::to_string(1000 + i), Kind::connection, 0, age, age);
  }
  fixture.add("busy", Kind::connection, 40 * KIB, std::nullopt, 600s);
  fixture.add("stream", Kind::stream, 40 * KIB, std::nullopt, 600s);

  EXPECT_EQ(fixture.budget().relieve_descriptor_shortage(), DRAIN_BATCH);
  fixture.settle();
  EXPECT_EQ(fixture.evicted(Eviction::idle).size(), DRAIN_BATCH);
  EXPECT_EQ(fixture.holders["idle" + std::to_string(1000 + DRAIN_BATCH)].evicted, std::nullopt);
  EXPECT_EQ(fixture.evicted(Eviction::stalled), Names{});

  EXPECT_EQ(fixture.budget().relieve_descriptor_shortage(), 1u);
  fixture.settle();
  EXPECT_EQ(fixture.evicted(Eviction::idle).size(), DRAIN_BATCH + 1);
  EXPECT_EQ(fixture.evicted(Eviction::stalled), Names{});

  // With no idle connection left, the stalled connections go; a stream holds no descriptor.
  EXPECT_EQ(fixture.budget().relieve_descriptor_shortage(), 1u);
  fixture.settle();
  EXPECT_EQ(fixture.evicted(Eviction::stalled), Names{"busy"});
  EXPECT_EQ(fixture.budget().relieve_descriptor_shortage(), 0u);
}

TEST(MemoryBudget, DrainedCompletesOnceTheClosedHoldersAreGone) {
  BudgetFixture fixture;
  for (const char* name : {"a", "b"}) fixture.add(name, Kind::connection, 0, 10s, 10s, /*stays=*/true);
  EXPECT_EQ(fixture.budget().relieve_descriptor_shortage(), 2u);
  bool drained = false;
  asio::co_spawn(
      fixture.context,
      [&]() -> asio::awaitable<void> {
        co_await fixture.budget().drained(std::chrono::hours(1));
        drained = true;
      },
      asio::detached);
  fixture.settle();
  EXPECT_FALSE(drained);
  fixture.holders["a"].holder.reset();
  fixture.settle();
  EXPECT_FALSE(drained);
  fixture.holders["b"].holder.reset();
  fixture.settle();
  EXPECT_TRUE(drained);
}

TEST(MemoryBudget, TheNoteIsWrittenAtMostOnceASecondAndCountsWhatWasClosedMeanwhile) {
  BudgetFixture fixture;
  for (int i = 0; i < 5; ++i) fixture.add("idle" + std::to_string(i), Kind::connection, 0, 10s, 10s);
  fixture.budget().relieve_descriptor_shortage();
  ASSERT_EQ(fixture.notes.size(), 1u);
  EXPECT_EQ(fixture.notes[0].rfind("out of descriptors: closed 5 idle connections and 0 stalled holders", 0),
            0u)
      << fixture.notes[0];
  fixture.settle();

  for (int i = 0; i < 3; ++i) fixture.add("late" + std::to_string(i), Kind::connection, 0, 10s, 10s);
  fixture.advance(500ms);
  fixture.budget().relieve_descriptor_shortage();
  EXPECT_EQ(fixture.notes.size(), 1u) << "a second note within a second";
  fixture.settle();

  fixture.add("last", Kind::connection, 0, 10s, 10s);
  fixture.advance(600ms);
  fixture.budget().relieve_descriptor_shortage();
  ASSERT_EQ(fixture.notes.size(), 2u);
  EXPECT_EQ(fixture.notes[1].rfind("out of descriptors: closed 4 idle connections", 0), 0u)
      << fixture.notes[1];
}

TEST(MemoryBudget, HoldersOnSeveralThreadsAllGetTheirBytesAndTheCountEndsAtZero) {
  // A ceiling that few requests fit at once, so that most of them wait and are woken by others.
  MemoryBudget budget(64 * KIB, MemoryBudget::Clock::now, [](std::string_view) {});
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 400;
  std::atomic<int> granted{0};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int t = 0; t < THREADS; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  for (int t = 0; t < THREADS; ++t) {
    for (int h = 0; h < 4; ++h) {
      asio::co_spawn(
          *contexts[t],
          [&budget, &granted, executor = contexts[t]->get_executor()]() -> asio::awaitable<void> {
            BudgetHolder holder(budget, executor, Kind::stream, nullptr);
            holder.set_idle(false);
            for (int round = 0; round < ROUNDS; ++round) {
              holder.note_progress();  // never the stalled one for long: keeps evictions rare
              const bool ok = co_await holder.resize_to(GUARANTEED_SHARE_BYTES + 20 * KIB);
              if (ok) ++granted;
              holder.release(holder.held());
            }
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_GT(granted.load(), 0);
}

}  // namespace
}  // namespace morvane::http
