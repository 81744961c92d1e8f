// A job that throws on the worker pool ends itself, not the process or its worker: the pool goes
// on with the next jobs, and a line says what failed.
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>

namespace kl {
namespace {

TEST(WorkerPool, AJobThatThrowsEndsOnlyItself) {
  std::mutex lock;
  std::condition_variable done;
  int finished = 0;
  {
    WorkerPool pool(1);  // one worker: the jobs after the throwing ones need that same thread
    pool.post([] { throw std::runtime_error("a library gave up"); });
    pool.post([] { throw std::bad_alloc(); });
    pool.post([] { throw 42; });
    for (int i = 0; i < 3; ++i)
      pool.post([&] {
        std::lock_guard guard(lock);
        ++finished;
        done.notify_all();
      });
    std::unique_lock guard(lock);
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(30), [&] { return finished == 3; }));
  }
  EXPECT_EQ(finished, 3);
}

}  // namespace
}  // namespace kl
