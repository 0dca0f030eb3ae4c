#include "app/platform/worker_pool.hpp"

#include <exception>
#include <string>

#include "app/utils/log.hpp"

namespace marrobel::platform {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { runThread(); });
}

WorkerPool::~WorkerPool() {
  stop();
  endThreads();
  // Jobs that never ran go before the services they may hold on to (a strand's state).
  queue_.clear();
}

void WorkerPool::post(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.release();
}

void WorkerPool::join() {
  {
    std::lock_guard lock(mutex_);
    joining_ = true;
  }
  ready_.release(static_cast<std::ptrdiff_t>(threads_.size()));
  endThreads();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.release(static_cast<std::ptrdiff_t>(threads_.size()));
}

void WorkerPool::endThreads() {
  std::lock_guard lock(joinMutex_);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::runThread() {
  for (;;) {
    ready_.acquire();
    std::unique_ptr<Job> job;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (queue_.empty()) {
        // A token with no job left is an end-of-work token: every job posted has a token of its own, so
        // an empty queue here means the jobs before it have all been taken.
        if (joining_) return;
        continue;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job->run();
    } catch (const std::exception& error) {
      logError(std::string("Worker job failed: ") + error.what());
    } catch (...) {
      logError("Worker job failed");
    }
  }
}

}  // namespace marrobel::platform
