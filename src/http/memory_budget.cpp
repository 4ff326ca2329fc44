/*
 * Keeps one shared count of the bytes that every connection and stream holds, checks it against a
 * ceiling, and closes holders when memory runs short. Each BudgetHolder registers an Entry through
 * enter. It changes its count through try_resize, charge, add_fixed or wait, and leaves through
 * leave. Every count change happens on the ledger under mutex_, while the holder publishes its
 * idle, progress, serving and text marks through atomics without the lock. When a change may push
 * the count past the ceiling, close_for_memory_locked asks the pressure rule what to close, take
 * marks those entries, and evict posts their on_close after the lock is dropped.
 */
#include "http/memory_budget.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "platform/cross_thread_post.hpp"

namespace morvane::http {

namespace {

using Clock = MemoryBudget::Clock;

/// The idle mark of a holder that is not idle.
constexpr Clock::rep NOT_IDLE = Clock::time_point::max().time_since_epoch().count();

void write_to_stderr(std::string_view line) {
  // One write per line, so that lines of several threads do not mix.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Turns a tick count kept in one of the atomics back into a time point; the inverse of the
// time_since_epoch().count() used to store it.
Clock::time_point as_time(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

}  // namespace

/// What the budget knows of one holder. Fields marked "executor" are touched only on the holder's
/// executor, the atomics by the holder without the lock, all others under the budget's lock.
struct MemoryBudget::Entry {
  // A connection's share also covers its first read buffer, so it is CONNECTION_SHARE_BYTES
  // (32,768) against a stream's GUARANTEED_SHARE_BYTES (16,384).
  Entry(asio::any_io_executor executor, Kind kind, std::size_t fixed, std::function<void(Eviction)> on_close)
      : executor(std::move(executor)),
        kind(kind),
        fixed(fixed),
        share(kind == Kind::connection ? CONNECTION_SHARE_BYTES : GUARANTEED_SHARE_BYTES),
        on_close(std::move(on_close)) {}

  const asio::any_io_executor executor;
  const Kind kind;
  std::size_t fixed;                       // counted from enter (or add_fixed) to leave, beside `held`
  const std::size_t share;                 // what `held` may reach without a wait
  std::function<void(Eviction)> on_close;  // executor
  // Cleared by ~BudgetHolder before leave, so a close that evict posted and that runs later finds
  // it false and calls nothing.
  bool alive = true;                       // executor
  std::atomic<std::size_t> held{0};        // written under the lock, read by the holder without it
  std::size_t wanted = 0;                  // bytes the waiter asked for beyond what it holds
  // Set by take; from then on the entry's held and fixed bytes are counted in freeing_, and wait
  // refuses it at once.
  bool closing = false;
  // Kept equal to the entry's slot so that leave removes it by moving the last entry into that
  // slot.
  std::size_t index = 0;              // in entries_
  Clock::time_point waiting_since{};  // while it waits
  std::atomic<std::size_t> text_held{0};
  // NOT_IDLE while busy; otherwise the tick count when it went idle, which the rule uses to close
  // the oldest idle holders first.
  std::atomic<Clock::rep> idle_since{NOT_IDLE};
  std::atomic<Clock::rep> last_progress{0};
  std::atomic<bool> serving{false};
};

// Without a note function, the pressure lines go to stderr.
MemoryBudget::MemoryBudget(std::size_t ceiling, Now now, Note note)
    : now_(std::move(now)), note_(note ? std::move(note) : Note(&write_to_stderr)), ledger_(ceiling) {}

MemoryBudget::~MemoryBudget() = default;

std::size_t MemoryBudget::used() const {
  const std::lock_guard lock(mutex_);
  return ledger_.used();
}

std::size_t MemoryBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

void MemoryBudget::add_dropped_text(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  ledger_.add_dropped_text(bytes);
}

// Dropped text takes room from waiters, so giving it back may let queued waiters through; they are
// fired after the lock is released.
void MemoryBudget::remove_dropped_text(std::size_t bytes) {
  std::vector<std::shared_ptr<Wakeup>> woken;
  {
    const std::lock_guard lock(mutex_);
    ledger_.remove_dropped_text(bytes);
    grant_waiters(woken);
  }
  for (const auto& wakeup : woken) Wakeup::fire(wakeup, true);
}

// A new holder's fixed cost may push the count past the ceiling, so the pressure rule can run here
// already; its closures go out after the lock is dropped.
std::shared_ptr<MemoryBudget::Entry> MemoryBudget::enter(asio::any_io_executor executor, Kind kind,
                                                         std::size_t fixed,
                                                         std::function<void(Eviction)> on_close) {
  auto entry = std::make_shared<Entry>(std::move(executor), kind, fixed, std::move(on_close));
  const auto now = now_().time_since_epoch().count();
  entry->last_progress.store(now, std::memory_order_relaxed);
  // A new connection is idle until its first request begins.
  if (kind == Kind::connection) entry->idle_since.store(now, std::memory_order_relaxed);
  std::vector<Closed> closed;
  {
    const std::lock_guard lock(mutex_);
    entry->index = entries_.size();
    entries_.push_back(entry);
    // Adds only the fixed cost; held stays zero until the first resize.
    ledger_.move(0, fixed);
    over_ceiling_.store(ledger_.holders_over_ceiling(), std::memory_order_relaxed);
    closed = close_for_memory_locked();
  }
  evict(std::move(closed), "memory budget spent");
  return entry;
}

void MemoryBudget::leave(const std::shared_ptr<Entry>& entry) {
  std::vector<std::shared_ptr<Wakeup>> woken;
  std::vector<Closed> closed;
  {
    const std::lock_guard lock(mutex_);
    // Forced, since giving back always fits; for a closing entry this also takes its held bytes
    // out of freeing_.
    move(*entry, 0, true);
    ledger_.move(entry->fixed, 0);
    over_ceiling_.store(ledger_.holders_over_ceiling(), std::memory_order_relaxed);
    // move above took the held bytes out of freeing_; only the fixed cost is left to remove, and
    // it is clamped at zero.
    if (entry->closing) freeing_ -= std::min(freeing_, entry->fixed);
    waiters_.remove(entry.get());
    const std::size_t index = entry->index;
    // Keeps entries_ dense, and the moved entry's index follows it to its new slot.
    entries_[index] = std::move(entries_.back());
    entries_[index]->index = index;
    entries_.pop_back();
    // When the last closing entry leaves, every drained() caller is woken.
    if (entry->closing && --closing_ == 0) woken = drain_waiters_.take_all();
    grant_waiters(woken);
    // The holders told to close are gone and memory is still short (closing a holder that holds
    // dropped text frees it only once no other reply holds it): the next round.
    if (closing_ == 0) closed = close_for_memory_locked();
  }
  for (const auto& wakeup : woken) Wakeup::fire(wakeup, true);
  evict(std::move(closed), "memory budget spent");
}

// Example: ceiling 100,000, used 95,000, held 10,000, total 20,000: growth is 10,000 and 105,000 >
// 100,000, so it returns false and nothing changes. With force the count becomes 105,000 anyway.
bool MemoryBudget::move(Entry& entry, std::size_t total, bool force) {
  if (!force && !ledger_.fits(entry.held, total)) return false;
  ledger_.move(entry.held, total);
  over_ceiling_.store(ledger_.holders_over_ceiling(), std::memory_order_relaxed);
  // A closing entry's held bytes are part of freeing_, so freeing_ follows the change from held to
  // total.
  if (entry.closing) freeing_ = freeing_ - entry.held + total;
  entry.held = total;
  return true;
}

// Stops at the first waiter that does not fit, even when later ones would. Each granted entry now
// holds held + wanted, and its wakeup is collected so the caller can fire it after the lock.
void MemoryBudget::grant_waiters(std::vector<std::shared_ptr<Wakeup>>& woken) {
  // In order: a large request is not passed over for ever by small ones.
  while (!waiters_.empty()) {
    // The queue hands its element back as a const pointer; the pointer is the Entry that wait
    // pushed, so the cast restores it.
    auto& first = *const_cast<Entry*>(static_cast<const Entry*>(waiters_.front()));
    if (!move(first, first.held + first.wanted, false)) return;
    woken.push_back(waiters_.pop_front());
  }
}

// Shrinking always succeeds and may let waiters through. Growing within the share is forced even
// past the ceiling, and the pressure rule runs after it. Growing beyond the share succeeds only
// when nobody waits and it fits, so it never jumps the queue. Example: a stream holding 4,096 that
// asks for 12,000 is within 16,384 and always succeeds.
bool MemoryBudget::try_resize(Entry& entry, std::size_t total) {
  std::vector<std::shared_ptr<Wakeup>> woken;
  std::vector<Closed> closed;
  bool done = true;
  {
    const std::lock_guard lock(mutex_);
    const std::size_t held = entry.held;
    if (total <= held) {
      move(entry, total, true);
      grant_waiters(woken);
    } else if (total <= entry.share) {
      // Within its share a holder never waits, not even behind others: past the ceiling the
      // pressure rule makes room instead.
      move(entry, total, true);
      closed = close_for_memory_locked();
    } else {
      done = waiters_.empty() && move(entry, total, false);
    }
  }
  for (const auto& wakeup : woken) Wakeup::fire(wakeup, true);
  evict(std::move(closed), "memory budget spent");
  return done;
}

// With no queue and enough room, the bytes are taken at once. Otherwise the entry queues with
// wanted = bytes, the pressure rule may close others, and the coroutine waits with no deadline
// until grant_waiters or take fires the wakeup. With bytes 0 a grant comes once the count is
// within the ceiling.
asio::awaitable<bool> MemoryBudget::wait(std::shared_ptr<Entry> entry, std::size_t bytes) {
  std::shared_ptr<Wakeup> wakeup;
  std::vector<Closed> closed;
  {
    const std::lock_guard lock(mutex_);
    if (entry->closing) co_return false;
    if (waiters_.empty() && move(*entry, entry->held + bytes, false)) co_return true;
    entry->wanted = bytes;
    entry->waiting_since = now_();
    wakeup = waiters_.push(entry->executor, entry.get());
    closed = close_for_memory_locked();
  }
  evict(std::move(closed), "memory budget spent");
  co_return co_await Wakeup::wait(std::move(wakeup), Clock::time_point::max());
}

// For bytes that are already in memory: the change is forced, and then the rule decides whether to
// close someone.
void MemoryBudget::charge(Entry& entry, std::size_t bytes) {
  std::vector<Closed> closed;
  {
    const std::lock_guard lock(mutex_);
    move(entry, entry.held + bytes, true);
    closed = close_for_memory_locked();
  }
  evict(std::move(closed), "memory budget spent");
}

// Fixed bytes enter the ledger without touching held; for a closing entry they join freeing_ too,
// so short_of_memory still credits them.
void MemoryBudget::add_fixed(Entry& entry, std::size_t bytes) {
  std::vector<Closed> closed;
  {
    const std::lock_guard lock(mutex_);
    entry.fixed += bytes;
    if (entry.closing) freeing_ += bytes;
    ledger_.move(0, bytes);
    over_ceiling_.store(ledger_.holders_over_ceiling(), std::memory_order_relaxed);
    closed = close_for_memory_locked();
  }
  evict(std::move(closed), "memory budget spent");
}

// Runs the descriptor rule on a fresh snapshot. The count is read before evict takes the vector.
std::size_t MemoryBudget::relieve_descriptor_shortage() {
  std::vector<Closed> closed;
  {
    const std::lock_guard lock(mutex_);
    take(close_for_descriptors(candidates(), now_()), closed);
  }
  const std::size_t count = closed.size();
  evict(std::move(closed), "out of descriptors");
  return count;
}

// The deadline is read before taking the lock, so time spent waiting for the lock counts against
// at_most. With nothing closing it returns at once.
asio::awaitable<void> MemoryBudget::drained(Clock::duration at_most) {
  const auto deadline = Clock::now() + at_most;
  std::shared_ptr<Wakeup> wakeup;
  {
    const std::lock_guard lock(mutex_);
    if (closing_ == 0) co_return;
    // Queued under the lock, so a leave that brings closing_ to zero cannot wake the queue before
    // this caller is in it.
    wakeup = drain_waiters_.push(co_await asio::this_coro::executor);
  }
  co_await Wakeup::wait(std::move(wakeup), deadline);
}

// Rebuilt in the reused candidates_; candidate i describes entries_[i], which is how a Closure's
// index finds its entry in take.
const std::vector<Candidate>& MemoryBudget::candidates() {
  std::vector<Candidate>& all = candidates_;
  all.clear();
  const Clock::time_point now = now_();
  for (const auto& entry : entries_) {
    Candidate& candidate = all.emplace_back();
    candidate.connection = entry->kind == Kind::connection;
    candidate.held = entry->held + entry->fixed;
    const auto idle_since = entry->idle_since.load(std::memory_order_relaxed);
    if (idle_since != NOT_IDLE) candidate.idle_since = as_time(idle_since);
    // A holder that waits on the service counts as moving now, so the rule never takes it for
    // stalled.
    candidate.last_progress = entry->serving.load(std::memory_order_relaxed)
                                  ? now
                                  : as_time(entry->last_progress.load(std::memory_order_relaxed));
    candidate.text_held = entry->text_held.load(std::memory_order_relaxed);
    candidate.closing = entry->closing;
  }
  return all;
}

// Example: ceiling 1,000, holders 900 and no waiter: not short. Add a waiter that wants 200, with
// 50 bytes of dropped text: 1,150 > 1,000 unless freeing_ is at least 150.
bool MemoryBudget::short_of_memory() const {
  std::size_t needed = ledger_.holders_held();
  if (!waiters_.empty()) {
    const auto& first = *static_cast<const Entry*>(waiters_.front());
    // Dropped text takes a waiter's room, never a reader's.
    needed += ledger_.dropped_text() + first.wanted;
  }
  return needed > ledger_.ceiling() + freeing_;
}

std::vector<MemoryBudget::Closed> MemoryBudget::close_for_memory_locked() {
  std::vector<Closed> closed;
  // The rule weighs every holder: it runs only when it has something to do, not on every call.
  if (!short_of_memory()) return closed;
  MemoryShortage shortage;
  shortage.ceiling = ledger_.ceiling();
  // The rule closes down to this mark, a fraction of the ceiling below it, not just down to the
  // ceiling itself.
  shortage.low_water = ledger_.ceiling() - ledger_.ceiling() / MEMORY_RELIEF_PARTS;
  shortage.holders_held = ledger_.holders_held();
  shortage.dropped_text = ledger_.dropped_text();
  shortage.freeing = freeing_;
  shortage.now = now_();
  if (!waiters_.empty()) {
    const auto& first = *static_cast<const Entry*>(waiters_.front());
    shortage.waiter_needs = first.wanted;
    shortage.waiter_since = first.waiting_since;
  }
  take(close_for_memory(candidates(), shortage), closed);
  return closed;
}

// Each chosen entry counts in closing_ and its bytes in freeing_, so short_of_memory credits them
// until they leave.
void MemoryBudget::take(const std::vector<Closure>& closures, std::vector<Closed>& closed) {
  for (const Closure& closure : closures) {
    Entry& entry = *entries_[closure.index];
    entry.closing = true;
    ++closing_;
    freeing_ += entry.held + entry.fixed;
    closed.push_back({entries_[closure.index], closure.why});
    // A closed waiter waits no more.
    if (auto wakeup = waiters_.remove(&entry)) Wakeup::fire(wakeup, false);
  }
}

// Runs without the lock. on_close is posted to each holder's own executor, where alive is checked
// there. The note line is built under the lock from the current totals and written outside it,
// only when pressure_note_ returns one.
void MemoryBudget::evict(std::vector<Closed> closed, std::string_view cause) {
  if (closed.empty()) return;
  std::size_t idle = 0;
  std::size_t stalled = 0;
  for (Closed& next : closed) {
    (next.why == Eviction::idle ? idle : stalled) += 1;
    const asio::any_io_executor executor = next.entry->executor;
    platform::post_across_threads(executor, [entry = std::move(next.entry), why = next.why] {
      if (entry->alive && entry->on_close) entry->on_close(why);
    });
  }
  std::optional<std::string> line;
  {
    const std::lock_guard lock(mutex_);
    line = pressure_note_.closed(cause, idle, stalled, {ledger_.used(), ledger_.ceiling(), waiters_.size()},
                                 now_());
  }
  if (line) note_(*line);
}

BudgetHolder::BudgetHolder(MemoryBudget& budget, asio::any_io_executor executor, Kind kind,
                           std::function<void(Eviction)> on_close, std::size_t fixed)
    : budget_(budget), entry_(budget.enter(std::move(executor), kind, fixed, std::move(on_close))) {}

// Clearing alive and on_close before leave keeps a close that is already posted from calling into
// a holder that is gone.
BudgetHolder::~BudgetHolder() {
  entry_->alive = false;
  entry_->on_close = nullptr;
  budget_.leave(entry_);
}

bool BudgetHolder::try_resize_to(std::size_t total) { return budget_.try_resize(*entry_, total); }

// Example: a connection holding 20,000 follows 22,000: that is within its 32,768 share and the
// change of 2,000 is below SETTLE_BYTES, so no lock is taken and the count stays 20,000. At 25,000
// the change of 5,000 is settled through try_resize.
bool BudgetHolder::follow(std::size_t total) {
  const std::size_t counted = held();
  const std::size_t change = total > counted ? total - counted : counted - total;
  if (total <= entry_->share && change < SETTLE_BYTES) return true;
  return budget_.try_resize(*entry_, total);
}

bool BudgetHolder::beyond_share_over_ceiling() const noexcept {
  return budget_.over_ceiling() && held() > entry_->share;
}

// A failed try means total exceeds held, since shrinking always succeeds, so total - held() is
// positive.
asio::awaitable<bool> BudgetHolder::resize_to(std::size_t total) {
  if (try_resize_to(total)) co_return true;
  const bool granted = co_await budget_.wait(entry_, total - held());
  if (granted) note_progress();
  co_return granted;
}

void BudgetHolder::charge(std::size_t bytes) { budget_.charge(*entry_, bytes); }

void BudgetHolder::add_fixed(std::size_t bytes) { budget_.add_fixed(*entry_, bytes); }

// Clamped at zero: releasing more than is held gives everything back.
void BudgetHolder::release(std::size_t bytes) {
  const std::size_t now_held = held();
  budget_.try_resize(*entry_, now_held - std::min(bytes, now_held));
}

void BudgetHolder::set_text_held(std::size_t bytes) {
  entry_->text_held.store(bytes, std::memory_order_relaxed);
}

// Returns at once when the ceiling holds; otherwise wait(entry, 0) queues in turn with the other
// waiters until the count is back within the ceiling.
asio::awaitable<bool> BudgetHolder::wait_for_room() {
  if (!over_ceiling()) co_return true;
  const bool granted = co_await budget_.wait(entry_, 0);
  if (granted) note_progress();
  co_return granted;
}

// Going idle keeps an existing mark, so repeated calls do not reset the age that the rule sorts
// by.
void BudgetHolder::set_idle(bool idle, MemoryBudget::Clock::time_point now) {
  if (!idle) {
    entry_->idle_since.store(NOT_IDLE, std::memory_order_relaxed);
  } else if (entry_->idle_since.load(std::memory_order_relaxed) == NOT_IDLE) {
    entry_->idle_since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void BudgetHolder::set_serving(bool serving) { entry_->serving.store(serving, std::memory_order_relaxed); }

void BudgetHolder::note_progress(MemoryBudget::Clock::time_point now) {
  entry_->last_progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

std::size_t BudgetHolder::held() const {
  // Only this holder's own calls and the grant of its wait change it, all before this read.
  return entry_->held.load(std::memory_order_relaxed);
}

}  // namespace morvane::http
