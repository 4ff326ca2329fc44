#include "http/pressure_rule.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace morvane::http {

namespace {

using Time = Candidate::Time;

/// Candidates in the order they go: the highest rank first, ties in their given order.
struct Ranked {
  double rank = 0;
  std::size_t index = 0;
};

void sort_by_rank(std::vector<Ranked>& ranked) {
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.rank > b.rank; });
}

/// Ticks of the clock from `since` to `now`.
double ticks_between(Time since, Time now) noexcept { return static_cast<double>((now - since).count()); }

/// Subtracts `freed` from `lacking`, down to nothing.
void cover(std::size_t& lacking, std::size_t freed) noexcept {
  lacking = freed < lacking ? lacking - freed : 0;
}

/// Idle connections, the oldest ranked first; with `idle_before`, only those idle since before it
/// that hold counted bytes.
std::vector<Ranked> idle_connections(std::span<const Candidate> candidates, std::optional<Time> idle_before) {
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    if (candidate.closing || !candidate.idle_since) continue;
    if (idle_before && (candidate.counted == 0 || *candidate.idle_since > *idle_before)) continue;
    ranked.push_back({-ticks_between(Time{}, *candidate.idle_since), i});
  }
  sort_by_rank(ranked);
  return ranked;
}

/// The memory rule's first rounds: holders whose counted bytes cover what the count lacks.
void close_counted(std::span<const Candidate> candidates, const MemoryShortage& shortage,
                   std::vector<Closure>& closures) {
  const std::size_t needed = shortage.holders_counted + shortage.waiter_needs;
  if (needed <= shortage.ceiling + shortage.freeing) return;
  std::size_t lacking = needed - shortage.ceiling - shortage.freeing;
  auto take_in_order = [&](const std::vector<Ranked>& ranked, Eviction why) {
    for (const Ranked& next : ranked) {
      if (lacking == 0) return;
      cover(lacking, candidates[next.index].counted);
      closures.push_back({next.index, why});
    }
  };
  take_in_order(idle_connections(candidates, shortage.now - IDLE_CLOSE_AGE), Eviction::idle);
  std::vector<Ranked> stalled;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    if (candidate.closing || candidate.idle_since || candidate.counted == 0) continue;
    const double still = std::max(ticks_between(candidate.last_progress, shortage.now), 1.0);
    stalled.push_back({static_cast<double>(candidate.counted) * still, i});
  }
  sort_by_rank(stalled);
  take_in_order(stalled, Eviction::stalled);
}

/// The memory rule's last round: stalled replies holding the dropped text that takes the waiter's room.
void close_text_holders(std::span<const Candidate> candidates, const MemoryShortage& shortage,
                        std::vector<Closure>& closures) {
  if (!shortage.waiter_since || shortage.dropped_text == 0) return;
  std::vector<bool> closing(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) closing[i] = candidates[i].closing;
  std::size_t freeing = shortage.freeing;
  for (const Closure& closure : closures) {
    closing[closure.index] = true;
    freeing += candidates[closure.index].counted;
  }
  // Dropped text that holders being closed hold may be freed by their going; count it as freed.
  auto text_freed = [&](const Candidate& candidate) {
    return std::min(candidate.text_held, shortage.dropped_text);
  };
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (closing[i]) freeing += text_freed(candidates[i]);
  const std::size_t needed = shortage.holders_counted + shortage.dropped_text + shortage.waiter_needs;
  if (needed <= shortage.ceiling + freeing) return;
  std::size_t lacking = needed - shortage.ceiling - freeing;
  // Only replies that have not moved since the waiter began: one being read ends by itself.
  std::vector<Ranked> stalled;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    if (closing[i] || candidate.text_held == 0 || candidate.last_progress >= *shortage.waiter_since) continue;
    const double still = ticks_between(candidate.last_progress, shortage.now);
    stalled.push_back({static_cast<double>(text_freed(candidate)) * still, i});
  }
  sort_by_rank(stalled);
  for (const Ranked& next : stalled) {
    if (lacking == 0) return;
    cover(lacking, text_freed(candidates[next.index]));
    closures.push_back({next.index, Eviction::stalled});
  }
}

}  // namespace

std::vector<Closure> close_for_memory(std::span<const Candidate> candidates, const MemoryShortage& shortage) {
  std::vector<Closure> closures;
  close_counted(candidates, shortage, closures);
  close_text_holders(candidates, shortage, closures);
  return closures;
}

std::vector<Closure> close_for_descriptors(std::span<const Candidate> candidates, Time now) {
  // Four tiers, each taken only while the ones before it are empty: connections idle a while, busy
  // ones that have not moved for as long, then the connections that fell idle a moment ago (a
  // client between two requests), and the busy ones that move last.
  constexpr std::size_t TIERS = 4;
  std::array<std::vector<Ranked>, TIERS> tiers;
  const Time settled = now - IDLE_CLOSE_AGE;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    // A stream holds no descriptor; a connection that holds nothing still has one.
    if (candidate.closing || !candidate.connection) continue;
    if (candidate.idle_since) {
      tiers[*candidate.idle_since <= settled ? 0 : 2].push_back(
          {-ticks_between(Time{}, *candidate.idle_since), i});
    } else {
      const double still = std::max(ticks_between(candidate.last_progress, now), 1.0);
      tiers[candidate.last_progress <= settled ? 1 : 3].push_back(
          {static_cast<double>(candidate.held + 1) * still, i});
    }
  }
  std::vector<Closure> closures;
  for (std::size_t tier = 0; tier < TIERS && closures.empty(); ++tier) {
    sort_by_rank(tiers[tier]);
    const Eviction why = tier % 2 == 0 ? Eviction::idle : Eviction::stalled;
    for (const Ranked& next : tiers[tier]) {
      if (closures.size() == DRAIN_BATCH) break;
      closures.push_back({next.index, why});
    }
  }
  return closures;
}

}  // namespace morvane::http
