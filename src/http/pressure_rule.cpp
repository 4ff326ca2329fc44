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

const double STILLNESS_RESOLUTION_TICKS =
    static_cast<double>(std::chrono::duration_cast<Time::duration>(STILLNESS_RESOLUTION).count());

/// Subtracts `freed` from `lacking`, down to nothing.
void cover(std::size_t& lacking, std::size_t freed) noexcept {
  lacking = freed < lacking ? lacking - freed : 0;
}

/// The order in which holders go, in four tiers: connections idle for IDLE_CLOSE_AGE, oldest first;
/// holders without progress for as long, the most bytes for the longest first; then the
/// connections that fell idle a moment ago (a fresh one that has not spoken yet, a client between
/// two requests), oldest first; and the holders that move, last. With `recent_by_bytes` the last
/// two are one, ranked by bytes times the square of the time without progress (a connection's time
/// idle counts as such; a busy holder's counts as STILLNESS_RESOLUTION at least), idle or not.
/// `taken` says which candidates count.
using Tiers = std::array<std::vector<Ranked>, 4>;

template <typename Taken>
Tiers tiers_of(std::span<const Candidate> candidates, Time now, bool recent_by_bytes, Taken taken) {
  Tiers tiers;
  const Time settled = now - IDLE_CLOSE_AGE;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    if (candidate.closing || !taken(candidate)) continue;
    if (candidate.idle_since && *candidate.idle_since <= settled) {
      tiers[0].push_back({-ticks_between(Time{}, *candidate.idle_since), i});
    } else if (candidate.idle_since && recent_by_bytes) {
      const double still = std::max(ticks_between(*candidate.idle_since, now), 1.0);
      tiers[3].push_back({static_cast<double>(candidate.held + 1) * still * still, i});
    } else if (candidate.idle_since) {
      tiers[2].push_back({-ticks_between(Time{}, *candidate.idle_since), i});
    } else if (candidate.last_progress <= settled) {
      const double still = ticks_between(candidate.last_progress, now);
      tiers[1].push_back({static_cast<double>(candidate.held + 1) * still, i});
    } else {
      // Within the last second time tells more than bytes: a connection that a flood's newcomers
      // surround, and whose reply is being read, holds more for a moment than they do. Below the
      // resolution it tells nothing, and the larger holder goes first.
      const double still = std::max(ticks_between(candidate.last_progress, now), STILLNESS_RESOLUTION_TICKS);
      tiers[3].push_back(
          {static_cast<double>(candidate.held + 1) * still * (recent_by_bytes ? still : 1.0), i});
    }
  }
  for (auto& tier : tiers) sort_by_rank(tier);
  return tiers;
}

/// Whether a tier's holders go as idle ones.
Eviction eviction_of_tier(std::size_t tier) noexcept {
  return tier % 2 == 0 ? Eviction::idle : Eviction::stalled;
}

/// The memory rule's first rounds: holders whose bytes bring the count down to the low-water mark,
/// tier by tier.
void close_held(std::span<const Candidate> candidates, const MemoryShortage& shortage,
                std::vector<Closure>& closures) {
  const std::size_t needed = shortage.holders_held + shortage.waiter_needs;
  if (needed <= shortage.ceiling + shortage.freeing) return;
  const std::size_t low_water = std::min(shortage.low_water, shortage.ceiling);
  std::size_t lacking = needed - low_water - shortage.freeing;
  // A client between two requests holds little for a moment, while a connection that keeps
  // sending parts of a head holds more all along: past the settled tiers, bytes and time decide.
  const Tiers tiers =
      tiers_of(candidates, shortage.now, true, [](const Candidate& candidate) { return candidate.held > 0; });
  for (std::size_t tier = 0; tier < tiers.size(); ++tier) {
    for (const Ranked& next : tiers[tier]) {
      if (lacking == 0) return;
      cover(lacking, candidates[next.index].held);
      const bool idle = candidates[next.index].idle_since.has_value();
      closures.push_back({next.index, idle ? Eviction::idle : Eviction::stalled});
    }
  }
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
    freeing += candidates[closure.index].held;
  }
  // Dropped text that holders being closed hold may be freed by their going; count it as freed.
  auto text_freed = [&](const Candidate& candidate) {
    return std::min(candidate.text_held, shortage.dropped_text);
  };
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (closing[i]) freeing += text_freed(candidates[i]);
  const std::size_t needed = shortage.holders_held + shortage.dropped_text + shortage.waiter_needs;
  if (needed <= shortage.ceiling + freeing) return;
  std::size_t lacking = needed - shortage.ceiling - freeing;
  // Only replies that have not moved since the waiter began, nor for REPLY_STALL_AGE: one being
  // read ends by itself.
  const Time still_since = std::min(*shortage.waiter_since, shortage.now - REPLY_STALL_AGE);
  std::vector<Ranked> stalled;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    if (closing[i] || candidate.text_held == 0 || candidate.last_progress >= still_since) continue;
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
  close_held(candidates, shortage, closures);
  close_text_holders(candidates, shortage, closures);
  return closures;
}

std::vector<Closure> close_for_descriptors(std::span<const Candidate> candidates, Time now) {
  // Only the first tier that has any: a stream holds no descriptor; a connection that holds
  // nothing still has one.
  const Tiers tiers =
      tiers_of(candidates, now, false, [](const Candidate& candidate) { return candidate.connection; });
  std::vector<Closure> closures;
  for (std::size_t tier = 0; tier < tiers.size() && closures.empty(); ++tier) {
    for (const Ranked& next : tiers[tier]) {
      if (closures.size() == DRAIN_BATCH) break;
      closures.push_back({next.index, eviction_of_tier(tier)});
    }
  }
  return closures;
}

}  // namespace morvane::http
