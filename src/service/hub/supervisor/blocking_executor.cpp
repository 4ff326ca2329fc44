#include "service/hub/supervisor/blocking_executor.hpp"

#include <system_error>
#include <thread>

namespace morvane::hub {

BlockingExecutor::BlockingExecutor(std::size_t max_threads, ThreadStarter start_thread)
    : max_threads_(max_threads), start_thread_(std::move(start_thread)) {}

BlockingExecutor::~BlockingExecutor() {
  std::deque<Job> queued;
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    queued.swap(jobs_);
    wake_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
  }
  refuse(queued, "the executor for blocking work was closed");
}

void BlockingExecutor::refuse(std::deque<Job>& jobs, const char* reason) {
  const auto failure = std::make_exception_ptr(
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), reason));
  for (Job& job : jobs) {
    job(failure);
  }
}

bool BlockingExecutor::start_std_thread(std::move_only_function<void()> body) noexcept {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {
    return false;  // told to the caller, who refuses the work
  }
}

void BlockingExecutor::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
      wake_.notify_one();
      return;
    }
    ++threads_;
  }
  if (start_thread_([this] { worker_loop(); })) {
    return;
  }
  // The queued jobs wait for the workers that exist; only without any worker are they refused,
  // each exactly once, since a job leaves the queue under the lock.
  std::deque<Job> refused;
  {
    std::lock_guard lock(mutex_);
    --threads_;
    if (threads_ == 0) {
      refused.swap(jobs_);
    }
    if (closing_) {
      ended_.notify_all();
    }
  }
  refuse(refused, "no thread could be created for blocking work");
}

void BlockingExecutor::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    --idle_;
    if (closing_) {
      break;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job(nullptr);
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace morvane::hub
