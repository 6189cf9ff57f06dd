// The answers of operations the dispatcher left to be finished later: an order or a cancel on
// the owner's channel whose request is on the order road but not yet sent (the road is busy or
// the rate gate shut) is finished here, its reply waited for and its answer given, while the
// dispatcher goes on to the next request. Without it the dispatcher would wait out every such
// order's turn at the gate before it took the next one, so that each order on the channel waited
// behind the gate waits of all the orders put before it, while each thread calling insert_order
// itself waits only for its own.
//
// Jobs run one at a time in the order they were added, on a thread of this object's own that
// starts with the first job. The order road sends in the order it was given, so a job's reply
// comes no later than the replies of the jobs after it: waiting for them in turn holds none back.
//
// Threads: add() and wait_idle() are the dispatcher's; stop() is the dispatcher's as it ends and
// the owner's (destructor). A job must not call back into this object.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace fg {

class LaterAnswers {
 public:
  LaterAnswers() = default;
  LaterAnswers(const LaterAnswers&) = delete;
  LaterAnswers& operator=(const LaterAnswers&) = delete;
  ~LaterAnswers() { stop(); }

  // Queues a job; once stopped the job runs on the calling thread instead.
  void add(std::function<void()> job);
  // Waits until every job added so far has run (at once when none waits).
  void wait_idle();
  // Runs the jobs still queued, then ends the thread. Idempotent.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool running_job_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fg
