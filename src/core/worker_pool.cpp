/*
 * Runs posted jobs on threads started by the constructor, all sharing one queue guarded by lock_.
 * post() queues a job and wakes one thread. The destructor sets stopping_ and then joins every
 * thread.
 */
#include "core/worker_pool.h"

#include <exception>
#include <string>

#include "core/log.h"

namespace kl {

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      // Returns only when stopping and the queue is empty, so jobs posted before destruction still
      // run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job that throws ends itself, not the process; callers that owe an answer catch first.
    try {
      job();
    } catch (const std::exception& e) {
      log_line(std::string("a background task failed: ") + e.what());
    } catch (...) {
      log_line("a background task failed");
    }
  }
}

}  // namespace kl
