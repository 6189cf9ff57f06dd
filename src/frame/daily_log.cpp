// The daily text log and the console line: the log clock, the default folder, appending entries.
#include "frame/daily_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/textforms.hpp"

namespace fg {

namespace {

std::mutex g_mu;
LogClock g_clock;
std::atomic<bool> g_has_clock{false};  // read without g_mu on every entry
std::string g_default_folder;
std::atomic<std::int64_t> g_recheck_ns{std::chrono::nanoseconds(kLogRecheck).count()};

[[noreturn]] void write_failed(int fd, const std::string& path) {
  int err = errno;
  ::close(fd);
  throw FileError(std::error_code(err, std::generic_category()), "cannot write log file '" + path + "'", path);
}

// The entry and the separator in one call: a single write of an O_APPEND file, so entries of
// concurrent writers never interleave inside it, with no copy of the entry made to join them.
void write_entry(int fd, std::string_view e, const std::string& path) {
  iovec parts[2] = {{const_cast<char*>(e.data()), e.size()},
                    {const_cast<char*>(kLogSeparator.data()), kLogSeparator.size()}};
  ssize_t n;
  do {
    n = ::writev(fd, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) write_failed(fd, path);
  std::size_t done = static_cast<std::size_t>(n);
  if (done == e.size() + kLogSeparator.size()) return;
  // A short write (a full disk, a signal): the rest follows, as a loop of writes always did.
  std::string rest;
  rest.append(e).append(kLogSeparator);
  const char* p = rest.data() + done;
  std::size_t left = rest.size() - done;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      write_failed(fd, path);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void set_log_clock(LogClock clock) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_has_clock.store(static_cast<bool>(clock));
  g_clock = std::move(clock);
}

void set_log_recheck(std::chrono::nanoseconds every) { g_recheck_ns.store(every.count()); }

std::chrono::system_clock::time_point log_now() {
  if (!g_has_clock.load()) return std::chrono::system_clock::now();
  LogClock c;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    c = g_clock;
  }
  return c ? c() : std::chrono::system_clock::now();
}

void set_default_log_folder(std::string folder) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_default_folder = std::move(folder);
}

std::string default_log_folder() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_default_folder;
}

std::string daily_log_path(const std::string& folder, std::string_view sf,
                           std::chrono::system_clock::time_point when) {
  if (sf.find('/') != std::string_view::npos || sf.find('\0') != std::string_view::npos)
    throw std::invalid_argument("log file suffix must not hold a path separator or NUL: '" +
                                std::string(sf) + "'");
  std::string name = date_str(when);
  name.append(sf);
  name += ".txt";
  return (std::filesystem::path(folder) / name).string();
}

namespace {
std::atomic<bool> console_off{false};
}  // namespace

void console_silence() { console_off.store(true, std::memory_order_relaxed); }

bool console_silenced() { return console_off.load(std::memory_order_relaxed); }

void console_line(std::string_view e) {
  if (console_silenced()) return;
  flockfile(stdout);
  std::fwrite(e.data(), 1, e.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

namespace {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// The day's files kept open between entries, by folder and suffix. A file is opened again when
// the day changes, and when the path no longer names the open file (removed, renamed or replaced
// from outside), which is looked at once per recheck period, not at every entry. A few dozen at
// most stay open.
struct OpenLog {
  std::string path;
  std::string date;       // the local date `path` was made for
  SysTime from, until;    // the local day of `date`: entries stamped inside it keep the path
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  SteadyTime named_at{};  // when the path was last seen naming the open file
};
std::mutex g_files_mu;  // guards g_files and orders the writes of each file
std::map<std::string, OpenLog>& open_logs() {
  static auto* m = new std::map<std::string, OpenLog>();  // outlives every writer thread
  return *m;
}
constexpr std::size_t kMostOpen = 32;

void close_log(OpenLog& f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

bool still_named(const OpenLog& f) {
  struct stat st {};
  return f.fd >= 0 && ::stat(f.path.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

// The local day holding `when`, as [start, start of the next day).
std::pair<SysTime, SysTime> local_day(SysTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::tm next = tm;
  next.tm_mday += 1;  // mktime carries it into the next month or year
  return {std::chrono::system_clock::from_time_t(std::mktime(&tm)),
          std::chrono::system_clock::from_time_t(std::mktime(&next))};
}

}  // namespace

void logs_txt(std::string_view e, const std::string& folder_in, bool print, std::string_view sf) {
  if (print) console_line(e);
  // The caller's folder is read in place; only a missing one is looked up (and copied).
  std::string fallback;
  if (folder_in.empty()) {
    fallback = default_log_folder();
    if (fallback.empty()) fallback = "logs";
  }
  const std::string& folder = folder_in.empty() ? fallback : folder_in;
  const auto when = log_now();

  std::lock_guard<std::mutex> lk(g_files_mu);
  auto& files = open_logs();
  // The slot's key is built in a buffer kept between entries (under g_files_mu), so an entry of
  // a known file allocates nothing to find it.
  static auto* slot = new std::string();  // outlives every writer thread, as the files do
  slot->assign(folder);
  *slot += '\0';
  slot->append(sf);
  OpenLog& f = files[*slot];
  // The path is made again only when the entry's local day is another: an entry of the same day
  // reuses it without formatting the date (a clock set back or forward is another day too).
  if (f.path.empty() || when < f.from || when >= f.until) {
    std::string date = date_str(when);
    if (f.date != date || f.path.empty()) {
      f.path = daily_log_path(folder, sf, when);
      f.date = std::move(date);
      close_log(f);
    }
    std::tie(f.from, f.until) = local_day(when);
  }
  const std::string& path = f.path;
  // Whether the path still names the open file costs a system call: looked at once per recheck
  // period, so an entry written meanwhile may still land in a file removed or replaced since.
  const auto now = std::chrono::steady_clock::now();
  const bool trusted = f.fd >= 0 && now - f.named_at < std::chrono::nanoseconds(g_recheck_ns.load());
  if (!trusted && !still_named(f)) {
    close_log(f);
    if (files.size() > kMostOpen)
      for (auto& [k, other] : files)
        if (&other != &f) close_log(other);
    std::erase_if(files, [&f](const auto& kv) { return &kv.second != &f && kv.second.fd < 0; });
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw FileError(ec, "cannot create log folder '" + folder + "'", folder);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      int err = errno;
      throw FileError(std::error_code(err, std::generic_category()), "cannot open log file '" + path + "'", path);
    }
    struct stat st {};
    ::fstat(fd, &st);
    f.fd = fd;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  if (!trusted) f.named_at = now;
  try {
    write_entry(f.fd, e, path);
  } catch (...) {
    f.fd = -1;  // write_entry closed it
    throw;
  }
}

}  // namespace fg
