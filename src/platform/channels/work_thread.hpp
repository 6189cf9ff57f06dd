// A named worker thread that reports what escapes its target.
//
// The thread is named prefix + "-" + a counter per prefix ("TD_whilereq-1"); the OS sees the
// first 15 bytes. A failure escaping the target ends the thread and, when an exception channel
// is given, puts one text on it: "Exception in thread <name>:\n<type>: <message>" (without a
// channel the text goes to standard error). A daemon thread is detached when its WorkThread is
// destroyed; any other is joined then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/channels/thread_chan.hpp"

namespace fg {

class WorkThread {
 public:
  WorkThread(std::function<void()> target, std::shared_ptr<ThreadChan> exception_queue = nullptr,
             std::string name_prefix = {}, bool daemon = false);
  WorkThread(const WorkThread&) = delete;
  WorkThread& operator=(const WorkThread&) = delete;
  ~WorkThread();

  // Runs the target on a new thread; a second start throws std::logic_error.
  void start();
  // True from start until the target has returned (or failed and been reported).
  bool is_alive() const;
  // Waits for the thread to end (std::logic_error before start).
  void join();
  // Waits at most `timeout`; true when the thread has ended.
  bool join_for(std::chrono::nanoseconds timeout);
  // True on this worker's own thread (from its first instruction): a caller there must not wait
  // for the worker to end.
  bool is_current() const noexcept;

  const std::string& name() const noexcept { return name_; }
  bool daemon() const noexcept { return daemon_; }

  // The text a failure is reported with, for the exception being handled (call in a catch).
  static std::string describe_current_exception(const std::string& thread_name);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done_cv;
    bool started = false;
    bool done = false;
    // Set by the thread itself before its target runs, so a call from the target always sees it.
    std::atomic<std::thread::id> id{};
  };
  void reap();

  std::function<void()> target_;
  std::shared_ptr<ThreadChan> exception_queue_;
  std::string name_;
  bool daemon_;
  std::shared_ptr<State> state_;
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace fg
