// The named worker thread: naming, start, the report of what escapes its target, join and reap.
#include "platform/channels/work_thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>

namespace fg {

namespace {

// Numbers are counted per prefix across every WorkThread in the process, and the static mutex
// stops two threads built at once from drawing the same number. A first "TD" gives "TD-1" and the
// next gives "TD-2", while a first "MD" still gives "MD-1".
std::string next_name(const std::string& prefix) {
  static std::mutex mu;
  static std::unordered_map<std::string, unsigned long> counters;
  std::lock_guard lk(mu);
  return prefix + "-" + std::to_string(++counters[prefix]);
}

std::string demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer and sets status to 0 on success. On any other status
  // the mangled text is kept, and free accepts the null pointer left behind.
  char* p = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && p) ? p : mangled;
  std::free(p);
  return out;
}

}  // namespace

std::string WorkThread::describe_current_exception(const std::string& thread_name) {
  std::string head = "Exception in thread " + thread_name + ":\n";
  try {
    // Rethrowing the exception being handled lets the catch clauses sort it by type. Outside a
    // catch, a bare throw ends the program through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return head + demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    // For a value not derived from std::exception, such as throw 42, this gives the demangled type
    // "int" and no message.
    const std::type_info* t = abi::__cxa_current_exception_type();
    return head + (t ? demangle(t->name()) : std::string("unknown exception"));
  }
}

WorkThread::WorkThread(std::function<void()> target, std::shared_ptr<ThreadChan> exception_queue,
                       std::string name_prefix, bool daemon)
    : target_(std::move(target)),
      exception_queue_(std::move(exception_queue)),
      name_(next_name(name_prefix.empty() ? std::string("WorkThread") : name_prefix)),
      daemon_(daemon),
      state_(std::make_shared<State>()) {}

WorkThread::~WorkThread() {
  std::lock_guard lk(join_mu_);
  if (!thread_.joinable()) return;
  // Joining from the worker's own thread would throw out of the destructor, so that case is
  // detached, like a daemon. join_mu_ keeps this from racing reap().
  if (daemon_ || thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void WorkThread::start() {
  {
    // The flag is checked and set under one lock, so of two concurrent start calls only one
    // creates a thread.
    std::lock_guard lk(state_->mu);
    if (state_->started) throw std::logic_error("threads can only be started once");
    state_->started = true;
  }
  // The thread owns what it uses, so a detached daemon outlives this object safely.
  thread_ = std::thread([target = std::move(target_), queue = exception_queue_, name = name_,
                         state = state_]() mutable {
    state->id.store(std::this_thread::get_id());
    // Linux allows 16 bytes of thread name including the NUL, so the name is cut to its first 15
    // bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      target();
    } catch (...) {
      std::string text = describe_current_exception(name);
      if (queue) {
        try {
          // If putting on the channel throws, the text goes to standard error instead, and nothing
          // escapes the thread function.
          queue->put(Value(text));
        } catch (...) {
          std::fprintf(stderr, "%s\n", text.c_str());
        }
      } else {
        std::fprintf(stderr, "%s\n", text.c_str());
      }
    }
    target = nullptr;  // release what the target holds before the thread counts as ended
    {
      std::lock_guard lk(state->mu);
      // done is set under the lock and the notify comes after the unlock, so a waiter either sees
      // done before it sleeps or is woken.
      state->done = true;
    }
    state->done_cv.notify_all();
  });
}

bool WorkThread::is_alive() const {
  std::lock_guard lk(state_->mu);
  return state_->started && !state_->done;
}

// Before start, id holds a default thread::id, which matches no running thread, so this returns
// false.
bool WorkThread::is_current() const noexcept { return state_->id.load() == std::this_thread::get_id(); }

void WorkThread::join() {
  // Before start, thread_ also has a default id, so this check passes and the started check below
  // throws.
  if (thread_.get_id() == std::this_thread::get_id())
    throw std::logic_error("cannot join the current thread");
  {
    std::unique_lock lk(state_->mu);
    if (!state_->started) throw std::logic_error("cannot join a thread before it is started");
    state_->done_cv.wait(lk, [&] { return state_->done; });
  }
  reap();
}

bool WorkThread::join_for(std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lk(state_->mu);
    if (!state_->started) throw std::logic_error("cannot join a thread before it is started");
    // On timeout this returns false and leaves thread_ unjoined for a later join, join_for or the
    // destructor.
    if (!state_->done_cv.wait_for(lk, timeout, [&] { return state_->done; })) return false;
  }
  reap();
  return true;
}

// Several threads may join at once: one of them joins the OS thread, which has then ended or
// is about to.
void WorkThread::reap() {
  std::lock_guard lk(join_mu_);
  // The first caller joins and later ones find thread_ no longer joinable. The worker itself skips
  // the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace fg
