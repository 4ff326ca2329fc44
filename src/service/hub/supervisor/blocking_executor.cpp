#include "service/hub/supervisor/blocking_executor.hpp"

#include <thread>

namespace morvane::hub {

void BlockingExecutor::submit(std::move_only_function<void()> job) {
  bool grow = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_ < MAX_THREADS) {
      ++threads_;
      grow = true;
    }
  }
  if (grow) {
    std::thread([this] { worker_loop(); }).detach();
  } else {
    wake_.notify_one();
  }
}

void BlockingExecutor::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !jobs_.empty(); });
    --idle_;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace morvane::hub
