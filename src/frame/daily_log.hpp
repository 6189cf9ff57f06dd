// The daily text log every gateway writes through: one file per folder, local calendar day and
// suffix, each entry followed by a line of thirty hyphens.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace fg {

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Replaces the clock that dates the log files (tests cross midnight with it); an empty
// function restores the system clock.
void set_log_clock(LogClock clock);
std::chrono::system_clock::time_point log_now();

// How long an open day's file is trusted to be still the one its path names: a file removed,
// renamed or replaced from outside is noticed, and the path's file written, at the first entry
// after this long. Tests set it (zero: looked at before every entry).
inline constexpr std::chrono::milliseconds kLogRecheck{100};
void set_log_recheck(std::chrono::nanoseconds every);

// A file-system failure with the path it concerns.
class FileError : public std::system_error {
 public:
  FileError(std::error_code ec, const std::string& what, std::string path)
      : std::system_error(ec, what), path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// The separator written after every entry.
inline constexpr std::string_view kLogSeparator = "\n------------------------------\n";

// Folder used when a caller names none (the `logs` folder beside the module); set once by the
// binding layer at import. Empty until then.
void set_default_log_folder(std::string folder);
std::string default_log_folder();

// <folder>/<YYYY-MM-DD><sf>.txt for the local date of `when`.
std::string daily_log_path(const std::string& folder, std::string_view sf,
                           std::chrono::system_clock::time_point when);

// Writes `e` plus a line end to the process's standard output, whole and flushed.
void console_line(std::string_view e);

// From now on console_line and the console writer (trader/common/console_writer.hpp) drop every
// text. For a host that knows the process started with standard output closed (Python then has
// no sys.stdout): descriptor 1 may hold a file or socket opened since, which is not the console.
void console_silence();
bool console_silenced();

// Echoes `e` when `print`, creates `folder` with its parents, and appends `e` and the separator
// to the day's file (UTF-8 bytes as given). The file stays open for the next entry and is opened
// again when the day changes, or when the file was removed or replaced meanwhile (noticed within
// the recheck period, see kLogRecheck). An empty folder means default_log_folder().
// Throws FileError when the folder or the file cannot be made or written, and
// std::invalid_argument for a suffix that would leave the folder (a '/' or a NUL in it).
void logs_txt(std::string_view e, const std::string& folder, bool print = true,
              std::string_view sf = "");

}  // namespace fg
