// The bounded console writer: direct writes while standard output takes them, else an ordered
// queue drained by one writer thread of the process.
#include "trader/common/console_writer.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits.h>
#include <mutex>
#include <string>
#include <thread>

#include "frame/daily_log.hpp"

namespace fg {

namespace {

void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed, or no longer taking output: the text is lost
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Straight to the descriptor, not through the C library's stdout: the writer thread may sit in
// this write for as long as the reader stalls, and holding stdout's lock meanwhile would hold
// everyone who touches that stream, the interpreter's and the C library's flush at exit among
// them, so the process could never end. (The library's other writers to stdout flush each text
// at once: nothing of theirs waits in its buffer to be overtaken.)
void write_stdout(std::string_view head, std::string_view text) {
  // One write where it fits: no other writer's text lands inside a line. Without a head the text
  // leaves from where it lies (the replay's progress lines flush some hundred kilobytes at a time).
  if (head.empty()) return write_all(text);
  std::string whole;
  whole.reserve(head.size() + text.size());
  whole.append(head).append(text);
  write_all(whole);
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
  // `line`: a whole line (ending with its line feed), which must not continue what an unfinished
  // text (the initialisation spinner's frame) left on the console.
  // The text is copied only when it has to wait in the queue.
  void put(std::string_view text, bool line) {
    if (console_silenced()) return;
    std::unique_lock lk(mu_);
    if (queue_.empty() && !busy_ && takes_now(head(text, line).size() + text.size())) {
      // Under the lock, so that no queued text can overtake this one.
      emit(text, line);
      return;
    }
    if (bytes_ + text.size() > kConsoleQueueBytes) {
      ++dropped_;
      ++dropped_unreported_;
      return;
    }
    bytes_ += text.size();
    queue_.push_back(Text{std::string(text), line});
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
  struct Text {
    std::string text;
    bool line;
  };

  // What goes before a line: a line feed when the console was left in the middle of a line (a
  // spinner frame ends with blanks, no line end), unless the line returns to the start itself
  // ("\r") to take the unfinished text's place.
  std::string_view head(std::string_view text, bool line) const {
    return line && open_ && !text.starts_with('\r') ? std::string_view("\n") : std::string_view();
  }

  // Writes in console order: under mu_ on the direct road, else on the writer thread while busy_
  // keeps the direct road shut; so open_ is only ever touched by one writer at a time.
  void emit(std::string_view text, bool line) {
    write_stdout(head(text, line), text);
    if (!text.empty()) open_ = text.back() != '\n' && text.back() != '\r';
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !queue_.empty(); });
      Text text = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= text.text.size();
      std::size_t lost = 0;
      if (queue_.empty()) std::swap(lost, dropped_unreported_);
      busy_ = true;
      lk.unlock();
      emit(text.text, text.line);
      if (lost) emit("[标准输出阻塞,已丢弃" + std::to_string(lost) + "条控制台输出]\n", true);
      lk.lock();
      busy_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Text> queue_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0, dropped_unreported_ = 0;
  bool busy_ = false;
  bool started_ = false;
  bool open_ = false;  // the last text written ended inside a line (see emit)
};

}  // namespace

void console_write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  ConsoleWriter::instance().put(line, true);
}

void console_write(std::string_view text) { ConsoleWriter::instance().put(text, false); }

bool console_flush(std::chrono::milliseconds timeout) { return ConsoleWriter::instance().flush(timeout); }

std::size_t console_dropped() { return ConsoleWriter::instance().dropped(); }

}  // namespace fg
