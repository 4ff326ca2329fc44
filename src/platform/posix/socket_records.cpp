#include "platform/socket_records.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/detail/conditionally_enabled_mutex.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/object_pool.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/version.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/cross_thread_post.hpp"
#include "platform/free_memory.hpp"

// Asio's epoll reactor keeps one record per socket it has ever served at once (descriptor_state,
// about 190 bytes) on its pool's free list for good: after a burst of 10,000 connections they and
// the heap pages they lie scattered over stay resident. Asio offers no way to free them, so this
// file names the pool's private members through explicit instantiation, which ignores access.
//
// Why destroying a free record is sound, from the sources of this version:
// - A socket's record is freed (cleanup_descriptor_data) only after deregister_descriptor, which
//   has taken its operations out. Our sockets all come from native handles (assign), so Asio marks
//   them possible_dup and removes them from the epoll set (EPOLL_CTL_DEL) before closing them: no
//   later epoll_wait returns a freed record, even while a launched child still holds the socket
//   between fork and exec. That removal allocates nothing in the kernel and fails only for a socket
//   that is not in the set. A socket that Asio opens itself (a test's client) leaves the set when
//   its last copy closes: a launched child's copies close at its exec (the launch marks every
//   descriptor close-on-exec), well within the grace period below.
// - A record may still sit in the scheduler's queue as an operation, reported by the epoll_wait
//   that ran before its socket closed. The reactor's run queues what it reports ahead of the
//   reactor task itself (scheduler's task_cleanup), so one thread running the context dequeues and
//   completes such an operation before the reactor runs again.
// - Taken from the free list under its mutex, on the context's thread, the records can no longer
//   be reused. A timer armed then completes only through a later run of the reactor
//   (get_ready_timers), behind everything that was queued when the records were taken: its
//   handler destroys them. The service runs each context on one thread, as this needs.
// A handler that is dropped instead (the context shut down first) puts its records back on the
// free list, where the pool's destructor frees them as before.
static_assert(ASIO_VERSION == 102201,
              "the layout of Asio's reactor that this file relies on changed: check it again");
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "this file knows Asio's epoll reactor only");

namespace morvane::platform {

namespace {

using Reactor = asio::detail::epoll_reactor;
using Record = Reactor::descriptor_state;
using RecordPool = asio::detail::object_pool<Record>;
using RecordMutex = asio::detail::conditionally_enabled_mutex;
using asio::detail::object_pool_access;

/// How long taken records wait before they are destroyed: long past the reactor run that the
/// timer's completion needs, and past any launch's fork-to-exec window.
constexpr std::chrono::seconds RECORD_GRACE{1};

/// The access idiom: the explicit instantiation below may name a private member, and hands it out
/// through a friend function of the tag.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member_of(Tag) { return Member; }
};

struct PoolOfReactor {
  using type = RecordPool Reactor::*;
  friend type member_of(PoolOfReactor);
};
struct MutexOfPool {
  using type = RecordMutex Reactor::*;
  friend type member_of(MutexOfPool);
};
struct FreeListOfPool {
  using type = Record* RecordPool::*;
  friend type member_of(FreeListOfPool);
};

template struct Expose<PoolOfReactor, &Reactor::registered_descriptors_>;
template struct Expose<MutexOfPool, &Reactor::registered_descriptors_mutex_>;
template struct Expose<FreeListOfPool, &RecordPool::free_list_>;

/// The reactor's free list; with its mutex held.
Record*& free_list(Reactor& reactor) noexcept {
  return (reactor.*member_of(PoolOfReactor{})).*member_of(FreeListOfPool{});
}

RecordMutex& pool_mutex(Reactor& reactor) noexcept { return reactor.*member_of(MutexOfPool{}); }

/// Records taken off a reactor's free list: destroyed by destroy(), or put back if never destroyed.
class TakenRecords {
 public:
  /// The whole free list of `reactor`, which can no longer reuse them.
  explicit TakenRecords(Reactor& reactor) noexcept : reactor_(&reactor) {
    RecordMutex::scoped_lock lock(pool_mutex(reactor));
    first_ = std::exchange(free_list(reactor), nullptr);
  }
  TakenRecords(TakenRecords&& other) noexcept
      : reactor_(other.reactor_), first_(std::exchange(other.first_, nullptr)) {}
  TakenRecords(const TakenRecords&) = delete;
  TakenRecords& operator=(const TakenRecords&) = delete;
  TakenRecords& operator=(TakenRecords&&) = delete;
  ~TakenRecords() { put_back(); }

  bool empty() const noexcept { return first_ == nullptr; }

  void destroy() noexcept {
    while (first_ != nullptr)
      object_pool_access::destroy(std::exchange(first_, object_pool_access::next(first_)));
  }

 private:
  void put_back() noexcept {
    if (first_ == nullptr) return;
    Record* last = first_;
    while (object_pool_access::next(last) != nullptr) last = object_pool_access::next(last);
    RecordMutex::scoped_lock lock(pool_mutex(*reactor_));
    object_pool_access::next(last) = free_list(*reactor_);
    free_list(*reactor_) = std::exchange(first_, nullptr);
  }

  Reactor* reactor_;
  Record* first_ = nullptr;
};

/// One context's release: at most one under way, with the calls made meanwhile folded into it.
class RecordRelease : public asio::execution_context::service {
 public:
  using key_type = RecordRelease;
  /// The service's key in its context's registry.
  inline static asio::execution_context::id id;

  explicit RecordRelease(asio::execution_context& context) : service(context) {}

  void request(const asio::any_io_executor& executor) noexcept {
    if (requests_.fetch_add(1) != 0) return;  // the release under way looks again when it ends
    start(executor);
  }

 private:
  void shutdown() override {}

  void start(const asio::any_io_executor& executor) noexcept {
    try {
      post_across_threads(executor, [this, executor] { run(executor); });
    } catch (...) {
      requests_.store(0);  // out of memory: the next drain tries again
    }
  }

  /// On the context's thread: takes the free records and destroys them a grace period later.
  void run(const asio::any_io_executor& executor) noexcept {
    const std::size_t seen = requests_.load();
    if (!asio::has_service<Reactor>(context())) return finish(executor, seen);
    try {
      TakenRecords taken(asio::use_service<Reactor>(context()));
      if (taken.empty()) return finish(executor, seen);
      auto timer = std::make_shared<asio::steady_timer>(executor, RECORD_GRACE);
      timer->async_wait(
          [this, executor, seen, timer, taken = std::move(taken)](const asio::error_code& error) mutable {
            if (!error) taken.destroy();  // only a cancel ends it early, which puts them back
            finish(executor, seen);
          });
    } catch (...) {
      finish(executor, seen);  // the records went back to the pool as the exception left
    }
  }

  void finish(const asio::any_io_executor& executor, std::size_t seen) noexcept {
    release_free_memory();
    if (requests_.fetch_sub(seen) != seen) start(executor);  // more sockets closed meanwhile
  }

  std::atomic<std::size_t> requests_{0};
};

}  // namespace

void release_socket_records(const asio::any_io_executor& executor) noexcept {
  try {
    asio::use_service<RecordRelease>(asio::query(executor, asio::execution::context)).request(executor);
  } catch (...) {
    // Out of memory for the service: what the pool keeps stays until the next drain.
  }
}

std::size_t kept_socket_records(asio::execution_context& context) {
  if (!asio::has_service<Reactor>(context)) return 0;
  Reactor& reactor = asio::use_service<Reactor>(context);
  RecordMutex::scoped_lock lock(pool_mutex(reactor));
  std::size_t count = 0;
  for (Record* record = free_list(reactor); record != nullptr; record = object_pool_access::next(record))
    ++count;
  return count;
}

}  // namespace morvane::platform
