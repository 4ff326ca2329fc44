#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace morvane::http {

/// Holders that one round of the pressure rule closes at most when descriptors run short.
inline constexpr std::size_t DRAIN_BATCH = 32;
/// How long a connection must have waited for its next request (or a holder for progress) before
/// the pressure rule takes it before all others: a client that sends its next request at once holds
/// little for a moment, and goes after them.
inline constexpr std::chrono::seconds IDLE_CLOSE_AGE{1};

/// Time without progress within which the memory rule ranks holders that move by their bytes alone:
/// gaps this short say nothing of the peer, as a busy machine's scheduler makes them (a client
/// that sends a head and then its body, a reader between two writes of its reply).
inline constexpr std::chrono::milliseconds STILLNESS_RESOLUTION{20};

/// Part of the ceiling that the memory rule frees beyond the shortage: it closes down to
/// (MEMORY_RELIEF_PARTS - 1) / MEMORY_RELIEF_PARTS of the ceiling.
inline constexpr std::size_t MEMORY_RELIEF_PARTS = 8;

/// How long a reply that holds dropped text must have waited for its peer before the memory rule
/// closes it for a waiter: one that its peer reads moves far more often.
inline constexpr std::chrono::milliseconds REPLY_STALL_AGE{100};

/// Why the pressure rule closed a holder.
enum class Eviction {
  idle,     ///< a connection waiting for its next request, with nothing in progress
  stalled,  ///< the holder with the most bytes for the longest time without progress
};

/// What the pressure rule knows of one holder at one moment.
struct Candidate {
  using Time = std::chrono::steady_clock::time_point;

  bool connection = false;         ///< a connection (it has a descriptor), not a stream
  std::size_t held = 0;            ///< bytes held, its share and fixed cost included
  std::optional<Time> idle_since;  ///< set while a connection waits for its next request
  Time last_progress{};            ///< when the peer last moved its request on
  std::size_t text_held = 0;       ///< bytes of shared text that its unsent replies hold
  bool closing = false;            ///< told to close already, not gone yet
};

/// A holder to close: its index among the candidates, and why.
struct Closure {
  std::size_t index = 0;
  Eviction why = Eviction::idle;
};

/// The state of the count when memory is short.
struct MemoryShortage {
  using Time = Candidate::Time;

  std::size_t ceiling = 0;
  std::size_t low_water = 0;         ///< the count a round closes down to once past the ceiling
  std::size_t holders_held = 0;      ///< what the holders hold, counted against the ceiling
  std::size_t dropped_text = 0;      ///< dropped text that replies still hold, counted beside the holders
  std::size_t freeing = 0;           ///< bytes of holders told to close that are not gone yet
  std::size_t waiter_needs = 0;      ///< what the first waiter's request adds to the count (0: none)
  std::optional<Time> waiter_since;  ///< when the first waiter began to wait; unset: nobody waits
  Time now{};
};

/// Once the first waiter's request (or the count alone) passes the ceiling, the holders to close to
/// bring it down to the low-water mark once they are gone, so that the holders that go on find room
/// and the rule does not run again for each of them, whatever their size: connections idle for
/// IDLE_CLOSE_AGE, oldest first; holders without progress for as long, the most bytes for the
/// longest first; then all others (connections idle for less, busy holders that move) the same
/// way, with a connection's time idle as its time without progress and a busy holder's at least
/// STILLNESS_RESOLUTION. Then, while
/// dropped text still takes the waiter's room, the replies holding it that have not moved since
/// the waiter began.
std::vector<Closure> close_for_memory(std::span<const Candidate> candidates, const MemoryShortage& shortage);

/// The connections to close when descriptors ran out, DRAIN_BATCH at most, from the first of the
/// memory rule's tiers that has any, whatever they hold.
std::vector<Closure> close_for_descriptors(std::span<const Candidate> candidates, Candidate::Time now);

}  // namespace morvane::http
