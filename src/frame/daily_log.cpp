// The daily text log and the console line: the log clock, the default folder, appending entries.
#include "frame/daily_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/textforms.hpp"

namespace fg {

namespace {

std::mutex g_mu;
LogClock g_clock;
std::string g_default_folder;

void write_all(int fd, const std::string& data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FileError(std::error_code(err, std::generic_category()),
                      "cannot write log file '" + path + "'", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void set_log_clock(LogClock clock) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_clock = std::move(clock);
}

std::chrono::system_clock::time_point log_now() {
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

void console_line(std::string_view e) {
  flockfile(stdout);
  std::fwrite(e.data(), 1, e.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

namespace {

// The day's files kept open between entries, by folder and suffix. A file is opened again when
// the day changes, and when the path no longer names the open file (removed, renamed or replaced
// from outside). A few dozen at most stay open.
struct OpenLog {
  std::string path;
  std::string date;  // the local date `path` was made for
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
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

}  // namespace

void logs_txt(std::string_view e, const std::string& folder_in, bool print, std::string_view sf) {
  if (print) console_line(e);
  std::string folder = folder_in.empty() ? default_log_folder() : folder_in;
  if (folder.empty()) folder = "logs";
  const auto when = log_now();
  std::string date = date_str(when);
  // One write per entry: entries of concurrent writers never interleave inside the file.
  std::string entry;
  entry.reserve(e.size() + kLogSeparator.size());
  entry.append(e);
  entry.append(kLogSeparator);

  std::lock_guard<std::mutex> lk(g_files_mu);
  auto& files = open_logs();
  std::string slot = folder;
  slot += '\0';
  slot.append(sf);
  OpenLog& f = files[slot];
  // The path is made again only when the date moves on: an entry of the same day reuses it.
  if (f.date != date || f.path.empty()) {
    f.path = daily_log_path(folder, sf, when);
    f.date = std::move(date);
    close_log(f);
  }
  const std::string& path = f.path;
  if (!still_named(f)) {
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
  try {
    write_all(f.fd, entry, path);
  } catch (...) {
    f.fd = -1;  // write_all closed it
    throw;
  }
}

}  // namespace fg
