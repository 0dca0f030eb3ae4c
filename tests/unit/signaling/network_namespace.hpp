#pragma once

// A thread in a private network namespace of its own, for tests that need the product's ports, broadcasts or
// interfaces without touching the host's network.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace marrobel::signaling::test {

// The thread leaves the test program's namespace with unshare(CLONE_NEWNET), which moves only the calling
// thread: the sockets it opens, the interfaces it lists and the commands it starts ("ip ...") see only its
// own namespace, which starts with a loopback interface that is down and nothing else. The namespace, with
// every interface and address made in it, goes away once the thread has ended and its sockets are closed, so
// a test that fails half-way leaves nothing behind on the host.
class NetworkNamespaceThread {
 public:
  NetworkNamespaceThread() : thread_([this] { serve(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  ~NetworkNamespaceThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  NetworkNamespaceThread(const NetworkNamespaceThread&) = delete;
  NetworkNamespaceThread& operator=(const NetworkNamespaceThread&) = delete;

  // Empty when the thread has its own namespace, else why it has not.
  const std::string& failure() const { return failure_; }
  // The thread's id, which "ip link ... netns <id>" takes to move an interface into this namespace.
  pid_t threadId() const { return threadId_; }

  // Runs `job` on the thread, inside the namespace; the future gives its result or its exception.
  template <typename F>
  auto post(F job) -> std::future<decltype(job())> {
    auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([task] { (*task)(); });
    }
    changed_.notify_all();
    return result;
  }
  template <typename F>
  auto run(F job) -> decltype(job()) {
    return post(std::move(job)).get();
  }

  // Runs a shell command inside the namespace; empty when it exits with 0, else the command and its output.
  std::string shell(const std::string& command) {
    return run([command] { return runShell(command); });
  }
  // The same for a job already running on the thread.
  static std::string runShell(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return command + ": " + std::strerror(errno);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    return status == 0 ? std::string() : command + ": " + (output.empty() ? "failed" : output);
  }

 private:
  void serve() {
    {
      std::lock_guard lock(mutex_);
      if (unshare(CLONE_NEWNET) != 0)
        failure_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      threadId_ = gettid();
      ready_ = true;
    }
    changed_.notify_all();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Outside a namespace of its own, a job would act on the host's network: it is dropped unrun, and its
      // future fails with a broken promise.
      if (failure_.empty()) job();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool ready_ = false;
  bool stopping_ = false;
  std::string failure_;
  pid_t threadId_ = 0;
  std::thread thread_;
};

}  // namespace marrobel::signaling::test
