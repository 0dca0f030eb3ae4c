#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace marrobel::platform {

// A fixed set of threads running posted jobs, taken in the order they were posted.
//
// Boost.Asio's own pools let idle threads sleep on a pthread condition variable, and this C library can make
// the thread that signals one wait until a sleeper woken earlier has run. On a busy machine that held the
// core loop for up to 15 ms while it merely handed a read to the file workers. Here idle threads sleep on a
// semaphore, whose release never waits: handing over a job takes a short lock and at most one wake-up call.
//
// Its executor is a standard Asio executor (post, strands and runOn take it); jobs are never run inline.
class WorkerPool : public boost::asio::execution_context {
 public:
  class executor_type {
   public:
    explicit executor_type(WorkerPool& pool) noexcept : pool_(&pool) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <typename F>
    void execute(F&& job) const {
      pool_->post(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(job)));
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
      return a.pool_ == b.pool_;
    }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

   private:
    WorkerPool* pool_;
  };

  explicit WorkerPool(std::size_t threads);
  // Stops, then joins: jobs not yet started are destroyed without running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // Runs every job posted before, and those they post, then ends the threads and returns. Jobs posted after
  // the threads ended are kept and never run.
  void join();
  // The threads end after the jobs they are running; jobs not yet started stay queued and never run.
  void stop();

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct JobOf final : Job {
    template <typename G>
    explicit JobOf(G&& f) : function(std::forward<G>(f)) {}
    void run() override { function(); }
    F function;
  };

  void post(std::unique_ptr<Job> job);
  void endThreads();
  void runThread();

  std::mutex mutex_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool joining_ = false;
  bool stopping_ = false;
  // One token per job posted, and one per thread once the threads are to end.
  std::counting_semaphore<> ready_{0};
  std::mutex joinMutex_;  // one joiner at a time
  std::vector<std::thread> threads_;
};

}  // namespace marrobel::platform
