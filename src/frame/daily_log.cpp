// The daily text log and the console line: the log clock, the default folder, appending entries.
#include "frame/daily_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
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

void logs_txt(std::string_view e, const std::string& folder_in, bool print, std::string_view sf) {
  if (print) console_line(e);
  std::string folder = folder_in.empty() ? default_log_folder() : folder_in;
  if (folder.empty()) folder = "logs";
  std::string path = daily_log_path(folder, sf, log_now());

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw FileError(ec, "cannot create log folder '" + folder + "'", folder);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    throw FileError(std::error_code(err, std::generic_category()),
                    "cannot open log file '" + path + "'", path);
  }
  // One write per entry: entries of concurrent writers never interleave inside the file.
  std::string entry;
  entry.reserve(e.size() + kLogSeparator.size());
  entry.append(e);
  entry.append(kLogSeparator);
  write_all(fd, entry, path);
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    throw FileError(std::error_code(err, std::generic_category()),
                    "cannot close log file '" + path + "'", path);
  }
}

}  // namespace fg
