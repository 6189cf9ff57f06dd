// The later-answers thread: jobs run one at a time in the order they were added, on a thread
// other than the adder's; wait_idle returns only once every job added before it has run (the
// last one too, while it still runs with nothing left queued); stop runs what is still queued
// before it returns; a job added after stop runs on its adder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "trader/session/later_answers.hpp"

#include "test_support.hpp"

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
  auto note = [&](int k) {
    std::lock_guard lk(mu);
    ran.push_back(k);
    on.push_back(std::this_thread::get_id());
  };
  auto seen = [&] {
    std::lock_guard lk(mu);
    return ran;
  };
  Latch first;
  // The first job holds the others back: they queue behind it, in order.
  later.add([&] {
    first.wait();
    note(0);
  });
  for (int k = 1; k <= 5; ++k) later.add([&, k] { note(k); });
  first.await_reached();
  std::thread opener([&] { first.release(); });
  later.wait_idle();
  opener.join();
  EXPECT_EQ(seen(), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // One more job, held: wait_idle is called with nothing queued and that job still running.
  // "Nothing queued" is not yet "every job done".
  Latch last;
  later.add([&] {
    last.wait();
    note(6);
  });
  last.await_reached();
  const pid_t me = gettid();
  std::thread releaser([&] {
    // This thread asleep: in wait_idle, or (were wait_idle to return at once) in the join below.
    // Either way the job ends only after wait_idle was called.
    fgtest::eventually([&] { return fgtest::thread_state(me) == 'S'; });
    last.release();
  });
  later.wait_idle();
  const std::vector<int> after = seen();
  releaser.join();
  EXPECT_EQ(after, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  std::lock_guard lk(mu);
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
