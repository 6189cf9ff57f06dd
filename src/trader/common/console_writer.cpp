// The bounded console writer: direct writes while standard output takes them, else an ordered
// queue drained by one writer thread of the process.
#include "trader/common/console_writer.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits.h>
#include <mutex>
#include <string>
#include <thread>

namespace fg {

namespace {

void write_stdout(std::string_view text) {
  flockfile(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

// Whether a write of `size` bytes to standard output completes without waiting: always for a
// file or a terminal; for a pipe or socket only a write the kernel takes whole (PIPE_BUF) while
// poll reports room.
bool takes_now(std::size_t size) {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return true;  // closed: the write fails at once
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return true;
  if (size > PIPE_BUF) return false;
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

class ConsoleWriter {
 public:
  void put(std::string text) {
    std::unique_lock lk(mu_);
    if (queue_.empty() && !busy_ && takes_now(text.size())) {
      // Under the lock, so that no queued text can overtake this one.
      write_stdout(text);
      return;
    }
    if (bytes_ + text.size() > kConsoleQueueBytes) {
      ++dropped_;
      ++dropped_unreported_;
      return;
    }
    bytes_ += text.size();
    queue_.push_back(std::move(text));
    if (!started_) {
      started_ = true;
      // Lives as long as the process: it may sit in a write to a stalled reader, which nothing
      // may have to wait for.
      std::thread([this] { run(); }).detach();
      std::atexit([] { instance().flush(std::chrono::milliseconds(1000)); });
    }
    cv_.notify_all();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return idle_cv_.wait_for(lk, timeout, [this] { return queue_.empty() && !busy_; });
  }

  std::size_t dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }

  static ConsoleWriter& instance() {
    static auto* w = new ConsoleWriter();  // never destroyed: its thread may outlive main
    return *w;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !queue_.empty(); });
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= text.size();
      std::size_t lost = 0;
      if (queue_.empty()) std::swap(lost, dropped_unreported_);
      busy_ = true;
      lk.unlock();
      write_stdout(text);
      if (lost)
        write_stdout("[标准输出阻塞,已丢弃" + std::to_string(lost) + "条控制台输出]\n");
      lk.lock();
      busy_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0, dropped_unreported_ = 0;
  bool busy_ = false;
  bool started_ = false;
};

}  // namespace

void console_write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  ConsoleWriter::instance().put(std::move(line));
}

void console_write(std::string_view text) { ConsoleWriter::instance().put(std::string(text)); }

bool console_flush(std::chrono::milliseconds timeout) { return ConsoleWriter::instance().flush(timeout); }

std::size_t console_dropped() { return ConsoleWriter::instance().dropped(); }

}  // namespace fg
