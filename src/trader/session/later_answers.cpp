// The answers the dispatcher left to be finished later, given in order on a thread of their own.
#include "trader/session/later_answers.hpp"

#include <utility>

namespace fg {

void LaterAnswers::add(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      changed_.notify_all();
      return;
    }
  }
  job();
}

void LaterAnswers::wait_idle() {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return jobs_.empty() && !running_job_; });
}

void LaterAnswers::stop() {
  std::thread ending;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    ending = std::move(thread_);
  }
  changed_.notify_all();
  if (ending.joinable()) ending.join();
}

void LaterAnswers::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    changed_.wait(lk, [&] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;  // stopping, and nothing is left to answer
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    running_job_ = true;
    lk.unlock();
    job();  // a job handles its own failures (the caller wraps it)
    job = nullptr;
    lk.lock();
    running_job_ = false;
    changed_.notify_all();
  }
}

}  // namespace fg
