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

#include "http/memory_ledger.hpp"
#include "http/pressure_note.hpp"
#include "http/pressure_rule.hpp"
#include "http/waiter_queue.hpp"

namespace morvane::http {

/// Bytes that clients may make the service hold, all connections together, their shares and fixed
/// costs included. With the full log ring and the allocator's slack on top, the service stays under
/// 64 MiB resident (bench/ceiling.sh has the figures).
inline constexpr std::size_t MEMORY_BUDGET_BYTES = 28 * 1024 * 1024;

/// Change of a holder's bytes within its share that it settles with the budget; smaller ones stay
/// with the holder, so that a request that keeps its buffers takes no lock.
inline constexpr std::size_t SETTLE_BYTES = 4096;

/// One count, shared by every connection, of the bytes that clients make the service hold: each
/// connection's fixed cost, its buffers, heads, bodies being read, replies. Past its ceiling a
/// holder that needs more than its share waits (its connection stops reading, its stream gets no
/// credit), and the pressure rule closes what no well-behaved client needs, down to a low-water
/// mark: idle connections first, oldest first, then the stalled holders, whatever they hold.
/// Thread-safe; each holder lives on one single-threaded executor. BudgetHolder is how holders use it.
class MemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Note = std::function<void(std::string_view)>;
  enum class Kind { connection, stream };
  /// What the budget keeps of one holder; only BudgetHolder makes and uses one.
  struct Entry;

  /// A budget of `ceiling` bytes; `now` reads the time and `note` writes a line of the pressure rule.
  explicit MemoryBudget(std::size_t ceiling = MEMORY_BUDGET_BYTES, Now now = Clock::now, Note note = {});
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget();

  /// Bytes counted against the ceiling now.
  std::size_t used() const;
  /// Holders waiting for bytes.
  std::size_t waiting() const;
  /// Counts `bytes` of dropped text: shared text that its owner dropped while unsent replies still
  /// hold it. Waiters wait for them like for any other bytes; they never tell connections to stop
  /// reading, and only the holders that hold such text are closed for them, when a waiter needs room.
  void add_dropped_text(std::size_t bytes);
  /// Gives back `bytes` of dropped text (never more than is counted); waiters that fit now proceed.
  void remove_dropped_text(std::size_t bytes);
  /// Closes idle connections, oldest first, then stalled ones, at most DRAIN_BATCH in all:
  /// descriptors ran out. The number of holders told to close.
  std::size_t relieve_descriptor_shortage();
  /// Completes once every holder that the pressure rule told to close is gone, or after `at_most`.
  asio::awaitable<void> drained(Clock::duration at_most);

  // The holder's side, used through BudgetHolder.
  std::shared_ptr<Entry> enter(asio::any_io_executor executor, Kind kind, std::size_t fixed,
                               std::function<void(Eviction)> on_close);
  void leave(const std::shared_ptr<Entry>& entry);
  /// Makes the entry hold `total` bytes if that needs no wait; giving back always succeeds.
  bool try_resize(Entry& entry, std::size_t total);
  /// Waits behind earlier waiters until the entry holds `bytes` more (with none, until the count is
  /// within the ceiling); false when it was closed.
  asio::awaitable<bool> wait(std::shared_ptr<Entry> entry, std::size_t bytes);
  /// Counts `bytes` more for the entry even past the ceiling, where the pressure rule acts.
  void charge(Entry& entry, std::size_t bytes);
  /// Counts `bytes` more of the entry's fixed cost, as `charge` does.
  void add_fixed(Entry& entry, std::size_t bytes);
  /// Whether the holders' count is past the ceiling; read without the lock.
  bool over_ceiling() const noexcept { return over_ceiling_.load(std::memory_order_relaxed); }
  Clock::time_point now() const { return now_(); }

 private:
  /// An entry told to close, and why.
  struct Closed {
    std::shared_ptr<Entry> entry;
    Eviction why;
  };

  /// Moves `entry`'s count to `total`; false (and nothing changes) unless it fits or `force` holds.
  bool move(Entry& entry, std::size_t total, bool force);
  /// Grants the waiters that fit now, in order, into `woken`; the lock is held.
  void grant_waiters(std::vector<std::shared_ptr<Wakeup>>& woken);
  /// What the holders are, for the pressure rule, in `candidates_`; the lock is held.
  const std::vector<Candidate>& candidates();
  /// Whether the count, with the first waiter's request, is past the ceiling beyond what holders
  /// told to close will free: only then has the memory rule anything to do. The lock is held.
  bool short_of_memory() const;
  /// Applies the memory rule when memory is short; the lock is held.
  std::vector<Closed> close_for_memory_locked();
  /// Marks the closures' entries as told to close, in `closed`; the lock is held.
  void take(const std::vector<Closure>& closures, std::vector<Closed>& closed);
  /// Tells the closed entries to close and writes the note; the lock is not held.
  void evict(std::vector<Closed> closed, std::string_view cause);

  const Now now_;
  const Note note_;
  mutable std::mutex mutex_;
  MemoryLedger ledger_;
  std::atomic<bool> over_ceiling_{false};  // ledger_.holders_over_ceiling(), read without the lock
  std::vector<std::shared_ptr<Entry>> entries_;
  WaiterQueue waiters_;                // entries waiting for bytes, in the order they asked
  WaiterQueue drain_waiters_;          // callers of drained()
  std::size_t closing_ = 0;            // entries told to close that are not gone yet
  std::size_t freeing_ = 0;            // bytes of those entries, their fixed costs included
  std::vector<Candidate> candidates_;  // kept between rounds: thousands of holders are a large block
  PressureNote pressure_note_;
};

/// One connection's or stream's claim on a budget, registered for its whole life, with what the
/// pressure rule needs to know of it. Used and destroyed only on its executor.
class BudgetHolder {
 public:
  using Kind = MemoryBudget::Kind;

  /// `on_close` runs on `executor` when the pressure rule closes this holder, never after it is gone;
  /// `fixed` bytes (what the holder's owner costs in itself) count for its whole life.
  BudgetHolder(MemoryBudget& budget, asio::any_io_executor executor, Kind kind,
               std::function<void(Eviction)> on_close, std::size_t fixed = 0);
  BudgetHolder(const BudgetHolder&) = delete;
  BudgetHolder& operator=(const BudgetHolder&) = delete;
  /// Gives back everything held and leaves the budget.
  ~BudgetHolder();

  /// Makes the holding `total` bytes if that needs no wait (giving back always does, and so does
  /// anything within the share).
  bool try_resize_to(std::size_t total);
  /// Makes the holding follow `total`, what the owner holds now: within the share only a change of
  /// SETTLE_BYTES or more is settled (and never waits); beyond it, as try_resize_to.
  bool follow(std::size_t total);
  /// Makes the holding `total` bytes: gives back at once, or takes more, waiting behind earlier
  /// waiters for them; false when the holder was closed.
  asio::awaitable<bool> resize_to(std::size_t total);
  /// Counts `bytes` that are held already (data the peer was entitled to send, a reply it does not
  /// read), even past the ceiling; past it the pressure rule closes what holds the most.
  void charge(std::size_t bytes);
  /// Gives back `bytes` of what is held.
  void release(std::size_t bytes);
  /// Counts `bytes` more of what the owner costs in itself, for the rest of the holder's life.
  void add_fixed(std::size_t bytes);
  /// Notes that an unsent reply of this holder holds `bytes` of shared text (0: none), which is
  /// dropped text once its owner drops it; closing this holder may then free it.
  void set_text_held(std::size_t bytes);
  /// Whether the count is past the ceiling because of charges: read no more before `wait_for_room`.
  bool over_ceiling() const noexcept { return budget_.over_ceiling(); }
  /// Whether this holder holds more than its share while the count is past the ceiling.
  bool beyond_share_over_ceiling() const noexcept;
  /// Waits, behind earlier waiters, until the count is within the ceiling; false when closed.
  asio::awaitable<bool> wait_for_room();
  /// A reading of the budget's clock, to pass to the calls below for everything one read brings.
  MemoryBudget::Clock::time_point now() const { return budget_.now(); }
  /// Marks the connection as waiting for its next request with nothing in progress (since `now`),
  /// or not.
  void set_idle(bool idle, MemoryBudget::Clock::time_point now);
  /// As set_idle(idle, now()); only going idle reads the clock.
  void set_idle(bool idle) { set_idle(idle, idle ? now() : MemoryBudget::Clock::time_point()); }
  /// Notes that the peer moved this holder's request on at `now` (bytes arrived, a reply was read).
  void note_progress(MemoryBudget::Clock::time_point now);
  /// As note_progress(now()).
  void note_progress() { note_progress(now()); }
  /// Marks the holder as waiting for the service's work on its request (not for its peer), or not:
  /// meanwhile the pressure rule takes it for one that moves.
  void set_serving(bool serving);
  /// Bytes held, the share included.
  std::size_t held() const;
  /// The budget this holder counts against.
  MemoryBudget& budget() const noexcept { return budget_; }

 private:
  MemoryBudget& budget_;
  std::shared_ptr<MemoryBudget::Entry> entry_;
};

}  // namespace morvane::http
