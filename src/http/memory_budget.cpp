#include "http/memory_budget.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace morvane::http {

namespace {

using Clock = MemoryBudget::Clock;

/// The idle mark of a holder that is not idle.
constexpr Clock::rep NOT_IDLE = Clock::time_point::max().time_since_epoch().count();

/// The part of `held` bytes that counts against the ceiling.
std::size_t beyond_share(std::size_t held) noexcept {
  return held > GUARANTEED_SHARE_BYTES ? held - GUARANTEED_SHARE_BYTES : 0;
}

void write_to_stderr(std::string_view line) {
  // One write per line, so that lines of several threads do not mix.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

/// What the budget knows of one holder. Fields marked "executor" are touched only on the holder's
/// executor, the two times by the holder without the lock, all others under the budget's lock.
struct MemoryBudget::Entry {
  Entry(asio::any_io_executor executor, BudgetHolder::Kind kind, std::function<void(Eviction)> on_close)
      : executor(std::move(executor)), kind(kind), on_close(std::move(on_close)) {}

  const asio::any_io_executor executor;
  const BudgetHolder::Kind kind;
  std::function<void(Eviction)> on_close;  // executor
  bool alive = true;                       // executor
  std::atomic<std::size_t> held{0};        // written under the lock, read by the holder without it
  std::size_t wanted = 0;                  // bytes the waiter asked for beyond what it holds
  std::shared_ptr<Wakeup> wakeup;
  bool closing = false;
  std::size_t index = 0;  // in entries_
  std::size_t pinned = 0;  // bytes of shared text that its unsent replies keep alive
  Clock::rep waiting_since = 0;  // when it began to wait, while it waits
  std::atomic<Clock::rep> idle_since{NOT_IDLE};
  std::atomic<Clock::rep> last_progress{0};
};

/// Wakes one waiting coroutine on its own executor, from any thread.
struct MemoryBudget::Wakeup {
  explicit Wakeup(asio::any_io_executor executor) : executor(std::move(executor)) {}

  const asio::any_io_executor executor;
  asio::steady_timer* timer = nullptr;  // executor
  std::optional<bool> outcome;          // executor
};

/// A holder that the pressure rule closes, and why.
struct MemoryBudget::Victim {
  std::shared_ptr<Entry> entry;
  Eviction why;
};

MemoryBudget::MemoryBudget(std::size_t ceiling, Now now, Note note)
    : ceiling_(ceiling), now_(std::move(now)), note_(note ? std::move(note) : Note(&write_to_stderr)) {}

MemoryBudget::~MemoryBudget() = default;

std::size_t MemoryBudget::used() const {
  const std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

void MemoryBudget::charge_outside(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  outside_ += bytes;
  used_ += bytes;
}

void MemoryBudget::release_outside(std::size_t bytes) {
  std::vector<std::shared_ptr<Wakeup>> woken;
  {
    const std::lock_guard lock(mutex_);
    bytes = std::min(bytes, outside_);
    outside_ -= bytes;
    used_ -= bytes;
    grant_waiters(woken);
  }
  for (const auto& wakeup : woken) fire(wakeup, true);
}

void MemoryBudget::fire(const std::shared_ptr<Wakeup>& wakeup, bool outcome) {
  asio::post(wakeup->executor, [wakeup, outcome] {
    if (!wakeup->outcome) wakeup->outcome = outcome;
    if (wakeup->timer != nullptr) wakeup->timer->cancel();
  });
}

asio::awaitable<bool> MemoryBudget::await_wakeup(std::shared_ptr<Wakeup> wakeup, Clock::time_point deadline) {
  // A wake-up fired before the wait began runs only once this coroutine is suspended: the executor
  // has one thread.
  asio::steady_timer timer(wakeup->executor);
  wakeup->timer = &timer;
  asio::error_code error;
  while (!wakeup->outcome && Clock::now() < deadline) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
  wakeup->timer = nullptr;
  co_return wakeup->outcome.value_or(false);
}

void MemoryBudget::enter(const std::shared_ptr<Entry>& entry) {
  const std::lock_guard lock(mutex_);
  entry->index = entries_.size();
  entries_.push_back(entry);
}

void MemoryBudget::leave(const std::shared_ptr<Entry>& entry) {
  std::vector<std::shared_ptr<Wakeup>> woken;
  std::vector<Victim> victims;
  {
    const std::lock_guard lock(mutex_);
    resize(*entry, 0, true);
    std::erase(waiters_, entry);
    const std::size_t index = entry->index;
    entries_[index] = std::move(entries_.back());
    entries_[index]->index = index;
    entries_.pop_back();
    if (entry->closing && --closing_ == 0) woken = std::exchange(drain_waiters_, {});
    grant_waiters(woken);
    // The holders told to close are gone and the first waiter still lacks room (closing a holder
    // that pins shared text frees it only once no other reply holds it): the next round.
    if (closing_ == 0 && !waiters_.empty()) victims = choose_victims(false);
  }
  for (const auto& wakeup : woken) fire(wakeup, true);
  evict(std::move(victims), "memory budget spent");
}

bool MemoryBudget::fits(const Entry& entry, std::size_t held) const {
  const std::size_t before = beyond_share(entry.held);
  const std::size_t after = beyond_share(held);
  if (after < before) return true;
  return used_ + (after - before) <= ceiling_;
}

bool MemoryBudget::resize(Entry& entry, std::size_t held, bool force) {
  if (!force && !fits(entry, held)) return false;
  used_ = used_ - beyond_share(entry.held) + beyond_share(held);
  over_ceiling_.store(used_ - outside_ > ceiling_, std::memory_order_relaxed);
  if (entry.closing) freeing_ = freeing_ - beyond_share(entry.held) + beyond_share(held);
  entry.held = held;
  return true;
}

void MemoryBudget::grant_waiters(std::vector<std::shared_ptr<Wakeup>>& woken) {
  // In order: a large request is not passed over for ever by small ones.
  while (!waiters_.empty()) {
    Entry& first = *waiters_.front();
    if (!resize(first, first.held + first.wanted, false)) return;
    woken.push_back(std::move(first.wakeup));
    waiters_.erase(waiters_.begin());
  }
}

std::shared_ptr<MemoryBudget::Wakeup> MemoryBudget::enqueue(const std::shared_ptr<Entry>& entry,
                                                            std::size_t bytes) {
  auto wakeup = std::make_shared<Wakeup>(entry->executor);
  std::vector<Victim> victims;
  {
    const std::lock_guard lock(mutex_);
    if (entry->closing) {
      fire(wakeup, false);
      return wakeup;
    }
    if (waiters_.empty() && resize(*entry, entry->held + bytes, false)) {
      fire(wakeup, true);
      return wakeup;
    }
    entry->wanted = bytes;
    entry->wakeup = wakeup;
    entry->waiting_since = now_().time_since_epoch().count();
    waiters_.push_back(entry);
    victims = choose_victims(false);
  }
  evict(std::move(victims), "memory budget spent");
  return wakeup;
}

std::size_t MemoryBudget::relieve_descriptor_shortage() {
  std::vector<Victim> victims;
  {
    const std::lock_guard lock(mutex_);
    victims = choose_victims(true);
  }
  const std::size_t count = victims.size();
  evict(std::move(victims), "out of descriptors");
  return count;
}

asio::awaitable<void> MemoryBudget::drained(Clock::duration at_most) {
  const auto deadline = Clock::now() + at_most;
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  {
    const std::lock_guard lock(mutex_);
    if (closing_ == 0) co_return;
    drain_waiters_.push_back(wakeup);
  }
  co_await await_wakeup(wakeup, deadline);
}

// Longer than most: what is lacking, the two rankings and the count of bytes already being freed
// share the one pass under the lock, so that no candidate is ranked twice.
std::vector<MemoryBudget::Victim> MemoryBudget::choose_victims(bool descriptors_short) {
  std::vector<Victim> victims;
  // What the first waiter (or the count past the ceiling) still lacks once the holders already
  // closing are gone. Bytes outside any holder are left out here: closing holders frees them only
  // through the pins, which choose_pinning_victims weighs.
  std::size_t lacking = 0;
  if (!descriptors_short) {
    std::size_t needed = used_ - outside_;
    if (!waiters_.empty()) {
      const Entry& first = *waiters_.front();
      needed += beyond_share(first.held + first.wanted) - beyond_share(first.held);
    }
    if (needed <= ceiling_ + freeing_) {
      choose_pinning_victims(victims);
      return victims;
    }
    lacking = needed - ceiling_ - freeing_;
  }
  auto take = [&](Entry& entry, Eviction why) {
    const std::size_t counted = beyond_share(entry.held);
    lacking = counted < lacking ? lacking - counted : 0;
    take_victim(entry, why, victims);
  };
  auto done = [&] { return descriptors_short ? victims.size() >= DRAIN_BATCH : lacking == 0; };
  // Candidates in the order they go, by a rank where lower goes first.
  using Ranked = std::vector<std::pair<double, Entry*>>;
  auto close_in_order = [&](Ranked& ranked, Eviction why) {
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [rank, entry] : ranked) {
      if (done()) return;
      take(*entry, why);
    }
  };

  // Idle connections first, oldest first. They hold no budget unless they kept a large buffer, so
  // for the budget only those that do are worth closing.
  Ranked idle;
  for (const auto& entry : entries_) {
    const auto since = entry->idle_since.load(std::memory_order_relaxed);
    if (entry->closing || since == NOT_IDLE) continue;
    if (descriptors_short || beyond_share(entry->held) > 0)
      idle.emplace_back(static_cast<double>(since), entry.get());
  }
  close_in_order(idle, Eviction::idle);

  // Then the holders with the most bytes for the longest time without progress. For descriptors
  // only while no connection is idle, and only connections, even those holding nothing of the budget.
  if (descriptors_short && !victims.empty()) return victims;
  const auto now = now_().time_since_epoch().count();
  Ranked stalled;
  for (const auto& entry : entries_) {
    if (entry->closing || entry->idle_since.load(std::memory_order_relaxed) != NOT_IDLE) continue;
    const std::size_t counted = beyond_share(entry->held);
    if (descriptors_short ? entry->kind != BudgetHolder::Kind::connection : counted == 0) continue;
    const double still = static_cast<double>(now - entry->last_progress.load(std::memory_order_relaxed));
    const double bytes = static_cast<double>(descriptors_short ? entry->held + 1 : counted);
    stalled.emplace_back(-bytes * std::max(still, 1.0), entry.get());
  }
  close_in_order(stalled, Eviction::stalled);
  if (!descriptors_short) choose_pinning_victims(victims);
  return victims;
}

void MemoryBudget::choose_pinning_victims(std::vector<Victim>& victims) {
  if (waiters_.empty() || outside_ == 0) return;
  const Entry& first = *waiters_.front();
  // Dropped text that holders being closed pin may be freed by their going; count it as freed.
  std::size_t freeing_pins = 0;
  for (const auto& entry : entries_)
    if (entry->closing) freeing_pins += std::min(entry->pinned, outside_);
  const std::size_t needed = used_ + beyond_share(first.held + first.wanted) - beyond_share(first.held);
  if (needed <= ceiling_ + freeing_ + freeing_pins) return;
  std::size_t lacking = needed - ceiling_ - freeing_ - freeing_pins;
  // Only replies that have not moved since the waiter began: one being read ends by itself.
  const auto now = now_().time_since_epoch().count();
  std::vector<std::pair<double, Entry*>> stalled;
  for (const auto& entry : entries_) {
    const auto progress = entry->last_progress.load(std::memory_order_relaxed);
    if (entry->closing || entry->pinned == 0 || progress >= first.waiting_since) continue;
    const double bytes = static_cast<double>(std::min(entry->pinned, outside_));
    stalled.emplace_back(-bytes * static_cast<double>(now - progress), entry.get());
  }
  std::sort(stalled.begin(), stalled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, entry] : stalled) {
    if (lacking == 0) return;
    const std::size_t freed = std::min(entry->pinned, outside_);
    lacking = freed < lacking ? lacking - freed : 0;
    take_victim(*entry, Eviction::stalled, victims);
  }
}

void MemoryBudget::take_victim(Entry& entry, Eviction why, std::vector<Victim>& victims) {
  entry.closing = true;
  ++closing_;
  freeing_ += beyond_share(entry.held);
  victims.push_back({entries_[entry.index], why});
  if (entry.wakeup) {  // a closed waiter waits no more
    std::erase(waiters_, victims.back().entry);
    fire(std::exchange(entry.wakeup, nullptr), false);
  }
}

void MemoryBudget::evict(std::vector<Victim> victims, std::string_view cause) {
  if (victims.empty()) return;
  std::size_t idle = 0;
  std::size_t stalled = 0;
  for (Victim& victim : victims) {
    (victim.why == Eviction::idle ? idle : stalled) += 1;
    const asio::any_io_executor executor = victim.entry->executor;
    asio::post(executor, [entry = std::move(victim.entry), why = victim.why] {
      if (entry->alive && entry->on_close) entry->on_close(why);
    });
  }
  std::string line;
  {
    const std::lock_guard lock(mutex_);
    unnoted_idle_ += idle;
    unnoted_stalled_ += stalled;
    const auto now = now_();
    if (last_note_ != Clock::time_point{} && now - last_note_ < PRESSURE_NOTE_INTERVAL) return;
    last_note_ = now;
    line = std::string(cause) + ": closed " + count_of(unnoted_idle_, "idle connection", "idle connections") +
           " and " + count_of(unnoted_stalled_, "stalled holder", "stalled holders") + "; " +
           std::to_string(used_) + " of " + std::to_string(ceiling_) + " bytes in use, " +
           count_of(waiters_.size(), "waiter", "waiters");
    unnoted_idle_ = 0;
    unnoted_stalled_ = 0;
  }
  note_(line);
}

MemoryBudget& memory_budget() {
  static MemoryBudget budget;
  return budget;
}

BudgetHolder::BudgetHolder(MemoryBudget& budget, asio::any_io_executor executor, Kind kind,
                           std::function<void(Eviction)> on_close)
    : budget_(budget),
      entry_(std::make_shared<MemoryBudget::Entry>(std::move(executor), kind, std::move(on_close))) {
  const auto now = budget_.now_().time_since_epoch().count();
  entry_->last_progress.store(now, std::memory_order_relaxed);
  // A new connection is idle until its first request begins.
  if (kind == Kind::connection) entry_->idle_since.store(now, std::memory_order_relaxed);
  budget_.enter(entry_);
}

BudgetHolder::~BudgetHolder() {
  entry_->alive = false;
  entry_->on_close = nullptr;
  budget_.leave(entry_);
}

void BudgetHolder::rebind(std::function<void(Eviction)> on_close) { entry_->on_close = std::move(on_close); }

bool BudgetHolder::try_acquire(std::size_t bytes) {
  const std::lock_guard lock(budget_.mutex_);
  // Within the share a holder never waits, even behind others.
  const std::size_t held = entry_->held + bytes;
  if (beyond_share(held) == beyond_share(entry_->held)) return budget_.resize(*entry_, held, true);
  return budget_.waiters_.empty() && budget_.resize(*entry_, held, false);
}

asio::awaitable<bool> BudgetHolder::acquire(std::size_t bytes) {
  if (try_acquire(bytes)) co_return true;
  co_return co_await wait(bytes);
}

bool BudgetHolder::try_hold(std::size_t bytes) {
  const std::size_t now_held = held();
  if (bytes <= now_held) {
    if (bytes < now_held) release(now_held - bytes);
    return true;
  }
  return try_acquire(bytes - now_held);
}

asio::awaitable<bool> BudgetHolder::hold(std::size_t bytes) {
  if (try_hold(bytes)) co_return true;
  co_return co_await wait(bytes - held());
}

void BudgetHolder::charge(std::size_t bytes) {
  std::vector<MemoryBudget::Victim> victims;
  {
    const std::lock_guard lock(budget_.mutex_);
    budget_.resize(*entry_, entry_->held + bytes, true);
    if (budget_.over_ceiling_.load(std::memory_order_relaxed)) victims = budget_.choose_victims(false);
  }
  budget_.evict(std::move(victims), "memory budget spent");
}

void BudgetHolder::release(std::size_t bytes) {
  std::vector<std::shared_ptr<MemoryBudget::Wakeup>> woken;
  {
    const std::lock_guard lock(budget_.mutex_);
    const std::size_t held = entry_->held;
    budget_.resize(*entry_, held - std::min(bytes, held), true);
    budget_.grant_waiters(woken);
  }
  for (const auto& wakeup : woken) MemoryBudget::fire(wakeup, true);
}

void BudgetHolder::pin(std::size_t bytes) {
  const std::lock_guard lock(budget_.mutex_);
  entry_->pinned = bytes;
}

bool BudgetHolder::over_ceiling() const { return budget_.over_ceiling_.load(std::memory_order_relaxed); }

asio::awaitable<bool> BudgetHolder::wait_for_room() {
  if (!over_ceiling()) co_return true;
  co_return co_await wait(0);
}

asio::awaitable<bool> BudgetHolder::wait(std::size_t bytes) {
  auto wakeup = budget_.enqueue(entry_, bytes);
  const bool granted = co_await MemoryBudget::await_wakeup(std::move(wakeup), Clock::time_point::max());
  if (granted) note_progress();
  co_return granted;
}

void BudgetHolder::set_idle(bool idle) {
  if (!idle) {
    entry_->idle_since.store(NOT_IDLE, std::memory_order_relaxed);
  } else if (entry_->idle_since.load(std::memory_order_relaxed) == NOT_IDLE) {
    entry_->idle_since.store(budget_.now_().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void BudgetHolder::note_progress() {
  entry_->last_progress.store(budget_.now_().time_since_epoch().count(), std::memory_order_relaxed);
}

std::size_t BudgetHolder::held() const {
  // Only this holder's own calls and the grant of its wait change it, all before this read.
  return entry_->held.load(std::memory_order_relaxed);
}

}  // namespace morvane::http
