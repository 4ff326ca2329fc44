#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace morvane::http {

/// Bytes that clients may make the service hold beyond their guaranteed shares, all connections
/// together. With the full log ring, a thousand connections' read buffers and shares and the
/// allocator's slack on top, the service stays under 64 MiB resident (measured: 57 MiB with a
/// thousand stalled heads).
inline constexpr std::size_t MEMORY_BUDGET_BYTES = 12 * 1024 * 1024;
/// Bytes that every connection or stream may hold without asking: a small request and its reply,
/// beside the connection's first read buffer. Acquiring within it never waits.
inline constexpr std::size_t GUARANTEED_SHARE_BYTES = 16 * 1024;
/// Holders that one round of the pressure rule closes at most when descriptors run short.
inline constexpr std::size_t DRAIN_BATCH = 32;
/// Shortest time between two notes of the pressure rule on standard error.
inline constexpr std::chrono::seconds PRESSURE_NOTE_INTERVAL{1};

/// Why the pressure rule closed a holder.
enum class Eviction {
  idle,     ///< a connection waiting for its next request, with nothing in progress
  stalled,  ///< the holder with the most bytes for the longest time without progress
};

class BudgetHolder;

/// One count, shared by every connection, of the bytes that clients make the service hold: heads
/// beyond a first read buffer, bodies being read, replies. Past its ceiling a holder that needs more
/// waits (its connection stops reading, its stream gets no credit), and the pressure rule closes what
/// no well-behaved client needs: idle connections first, oldest first, then the stalled holders.
/// Thread-safe; each holder lives on one single-threaded executor.
class MemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Note = std::function<void(std::string_view)>;

  /// A budget of `ceiling` bytes; `now` reads the time and `note` writes a line of the pressure rule.
  explicit MemoryBudget(std::size_t ceiling = MEMORY_BUDGET_BYTES, Now now = Clock::now, Note note = {});
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget();

  /// Bytes counted against the ceiling now.
  std::size_t used() const;
  /// Holders waiting for bytes.
  std::size_t waiting() const;
  /// Counts `bytes` that the service holds for clients outside any holder (shared text that unsent
  /// replies keep alive after it was dropped). Waiters wait for them like for any other bytes; they
  /// never tell connections to stop reading, and only the holders that pin shared text (see
  /// BudgetHolder::pin) are closed for them, when a waiter needs the room.
  void charge_outside(std::size_t bytes);
  /// Gives back `bytes` of those counted outside any holder; waiters that fit now proceed.
  void release_outside(std::size_t bytes);
  /// Closes idle connections, oldest first, then stalled holders, at most DRAIN_BATCH in all:
  /// descriptors ran out. The number of holders told to close.
  std::size_t relieve_descriptor_shortage();
  /// Completes once every holder that the pressure rule told to close is gone, or after `at_most`.
  asio::awaitable<void> drained(Clock::duration at_most);

 private:
  friend class BudgetHolder;
  struct Entry;
  struct Wakeup;
  struct Victim;

  /// Completes `wakeup` with `outcome` on its executor; callable from any thread.
  static void fire(const std::shared_ptr<Wakeup>& wakeup, bool outcome);
  /// Waits on the calling executor for `wakeup`, or until `deadline`; false at the deadline.
  static asio::awaitable<bool> await_wakeup(std::shared_ptr<Wakeup> wakeup, Clock::time_point deadline);

  void enter(const std::shared_ptr<Entry>& entry);
  void leave(const std::shared_ptr<Entry>& entry);
  /// Moves `entry`'s held bytes to `held`, counting what lies beyond its share; `force` takes them
  /// even past the ceiling. False (and nothing changes) when they do not fit.
  bool resize(Entry& entry, std::size_t held, bool force);
  /// Grants `entry` `bytes` more now if nobody waits and they fit; otherwise queues it behind the
  /// earlier waiters and applies the pressure rule. With no bytes it waits for the count to fall
  /// within the ceiling. The wake-up to wait for.
  std::shared_ptr<Wakeup> enqueue(const std::shared_ptr<Entry>& entry, std::size_t bytes);
  void grant_waiters(std::vector<std::shared_ptr<Wakeup>>& woken);
  bool fits(const Entry& entry, std::size_t held) const;
  /// Picks what the pressure rule closes; the lock is held.
  std::vector<Victim> choose_victims(bool descriptors_short);
  /// Adds to `victims` the stalled holders that pin shared text, while the first waiter lacks
  /// room that only bytes outside any holder take; the lock is held.
  void choose_pinning_victims(std::vector<Victim>& victims);
  /// Marks `entry` as told to close and adds it to `victims`; the lock is held.
  void take_victim(Entry& entry, Eviction why, std::vector<Victim>& victims);
  /// Tells the victims to close and writes the note; the lock is not held.
  void evict(std::vector<Victim> victims, std::string_view cause);

  const std::size_t ceiling_;
  const Now now_;
  const Note note_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;     // the holders' counted bytes and outside_
  std::size_t outside_ = 0;  // bytes counted outside any holder
  std::atomic<bool> over_ceiling_{false};  // the holders' part of used_ > ceiling_, read without the lock
  std::vector<std::shared_ptr<Entry>> entries_;
  std::vector<std::shared_ptr<Entry>> waiters_;  // in the order they asked
  std::vector<std::shared_ptr<Wakeup>> drain_waiters_;
  std::size_t closing_ = 0;  // entries told to close that are not gone yet
  std::size_t freeing_ = 0;  // counted bytes of those entries
  Clock::time_point last_note_{};
  std::size_t unnoted_idle_ = 0;
  std::size_t unnoted_stalled_ = 0;
};

/// The process-wide budget of the service.
MemoryBudget& memory_budget();

/// One connection's or stream's claim on a budget, registered for its whole life, with what the
/// pressure rule needs to know of it. Used and destroyed only on its executor.
class BudgetHolder {
 public:
  enum class Kind { connection, stream };

  /// `on_close` runs on `executor` when the pressure rule closes this holder, never after it is gone.
  BudgetHolder(MemoryBudget& budget, asio::any_io_executor executor, Kind kind,
               std::function<void(Eviction)> on_close);
  BudgetHolder(const BudgetHolder&) = delete;
  BudgetHolder& operator=(const BudgetHolder&) = delete;
  /// Gives back everything held and leaves the budget.
  ~BudgetHolder();

  /// Changes what a close by the pressure rule does (the connection took over its socket).
  void rebind(std::function<void(Eviction)> on_close);
  /// Takes `bytes` more if they fit now (within the share they always do).
  bool try_acquire(std::size_t bytes);
  /// Takes `bytes` more, waiting behind earlier waiters for them; false when the holder was closed.
  asio::awaitable<bool> acquire(std::size_t bytes);
  /// Makes the holding `bytes` in all if that needs no wait (giving back always does).
  bool try_hold(std::size_t bytes);
  /// Makes the holding `bytes` in all: gives back at once, or acquires (and may wait); false when closed.
  asio::awaitable<bool> hold(std::size_t bytes);
  /// Counts `bytes` that are held already (data the peer was entitled to send, a reply it does not
  /// read), even past the ceiling; past it the pressure rule closes what holds the most.
  void charge(std::size_t bytes);
  /// Gives back `bytes` of what is held.
  void release(std::size_t bytes);
  /// Notes that an unsent reply of this holder keeps `bytes` of shared text alive (0: none). Text
  /// that its owner dropped is counted outside any holder; closing this holder may free it.
  void pin(std::size_t bytes);
  /// Whether the count is past the ceiling because of charges: read no more before `wait_for_room`.
  bool over_ceiling() const;
  /// Waits, behind earlier waiters, until the count is within the ceiling; false when closed.
  asio::awaitable<bool> wait_for_room();
  /// Marks the connection as waiting for its next request with nothing in progress, or not.
  void set_idle(bool idle);
  /// Notes that the peer moved this holder's request on (bytes arrived, a reply was read).
  void note_progress();
  /// Bytes held, the share included.
  std::size_t held() const;

 private:
  asio::awaitable<bool> wait(std::size_t bytes);

  MemoryBudget& budget_;
  std::shared_ptr<MemoryBudget::Entry> entry_;
};

}  // namespace morvane::http
