// The later-answers thread: jobs run one at a time in the order they were added, on a thread
// other than the adder's; wait_idle returns only once every job added before it has run; stop
// runs what is still queued before it returns; a job added after stop runs on its adder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "trader/session/later_answers.hpp"

namespace {

// A gate a job waits at until the test opens it.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  void wait() {
    std::unique_lock lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void await_reached() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reached; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(LaterAnswers, JobsRunInOrderOffTheAddersThreadAndWaitIdleSeesThemAll) {
  fg::LaterAnswers later;
  std::mutex mu;
  std::vector<int> ran;
  std::vector<std::thread::id> on;
  Latch first;
  // The first job holds the others back: they queue behind it, in order.
  later.add([&] {
    first.wait();
    std::lock_guard lk(mu);
    ran.push_back(0);
    on.push_back(std::this_thread::get_id());
  });
  for (int k = 1; k <= 5; ++k)
    later.add([&, k] {
      std::lock_guard lk(mu);
      ran.push_back(k);
      on.push_back(std::this_thread::get_id());
    });
  first.await_reached();
  std::thread opener([&] { first.release(); });
  later.wait_idle();
  opener.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (const auto& id : on) {
    EXPECT_EQ(id, on.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(LaterAnswers, StopRunsWhatIsQueuedAndLaterJobsRunOnTheAdder) {
  fg::LaterAnswers later;
  std::atomic<int> ran{0};
  Latch first;
  later.add([&] {
    first.wait();
    ran.fetch_add(1);
  });
  later.add([&] { ran.fetch_add(1); });
  later.add([&] { ran.fetch_add(1); });
  first.await_reached();
  std::thread opener([&] { first.release(); });
  later.stop();
  opener.join();
  EXPECT_EQ(ran.load(), 3);
  std::thread::id where;
  later.add([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
  later.wait_idle();  // nothing queued: returns at once
  later.stop();       // idempotent
}

}  // namespace
