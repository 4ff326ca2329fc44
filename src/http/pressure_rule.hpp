#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace morvane::http {

/// Holders that one round of the pressure rule closes at most when descriptors run short.
inline constexpr std::size_t DRAIN_BATCH = 32;
/// How long a connection must have waited for its next request before the memory rule takes it
/// for idle: a client that sends its next request at once is never closed as idle.
inline constexpr std::chrono::seconds IDLE_CLOSE_AGE{1};

/// Why the pressure rule closed a holder.
enum class Eviction {
  idle,     ///< a connection waiting for its next request, with nothing in progress
  stalled,  ///< the holder with the most bytes for the longest time without progress
};

/// What the pressure rule knows of one holder at one moment.
struct Candidate {
  using Time = std::chrono::steady_clock::time_point;

  bool connection = false;         ///< a connection (it has a descriptor), not a stream
  std::size_t held = 0;            ///< bytes held, the share included
  std::size_t counted = 0;         ///< the part of `held` that counts against the ceiling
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
  std::size_t holders_counted = 0;   ///< what the holders' bytes count against the ceiling
  std::size_t dropped_text = 0;      ///< dropped text that replies still hold, counted beside the holders
  std::size_t freeing = 0;           ///< counted bytes of holders told to close that are not gone yet
  std::size_t waiter_needs = 0;      ///< what the first waiter's request adds to the count (0: none)
  std::optional<Time> waiter_since;  ///< when the first waiter began to wait; unset: nobody waits
  Time now{};
};

/// The holders to close so that the first waiter (or the count past the ceiling) gets its room once
/// they are gone: connections idle for IDLE_CLOSE_AGE at least that hold counted bytes, oldest
/// first, then the holders with the
/// most counted bytes for the longest time without progress; then, while dropped text still takes the
/// waiter's room, the replies holding it that have not moved since the waiter began.
std::vector<Closure> close_for_memory(std::span<const Candidate> candidates, const MemoryShortage& shortage);

/// The connections to close when descriptors ran out, DRAIN_BATCH at most, from the first of these
/// that has any: those idle for IDLE_CLOSE_AGE, oldest first, whatever they hold; busy ones without
/// progress for as long, the most bytes for the longest first; those idle for less; the other busy ones.
std::vector<Closure> close_for_descriptors(std::span<const Candidate> candidates, Candidate::Time now);

}  // namespace morvane::http
