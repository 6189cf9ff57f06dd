// Snapshot files: per-path tickets and ordered writes of frame twins.
#include "trader/frames/snapshot_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/textforms.hpp"

namespace fg::books {

namespace {

struct FileState {
  std::mutex write_mu;   // one write of the file at a time
  uint64_t next = 0;     // tickets drawn (guarded by the registry lock)
  uint64_t written = 0;  // newest ticket on disk (guarded by write_mu)
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<FileState>> files;
  FileState& of(const std::string& path) {
    auto& p = files[path];
    if (!p) p = std::make_unique<FileState>();
    return *p;
  }
};

Registry& registry() {
  static auto* r = new Registry();  // outlives every trader thread
  return *r;
}

}  // namespace

SnapshotFiles& snapshot_files() {
  static SnapshotFiles s;
  return s;
}

uint64_t SnapshotFiles::ticket(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  return ++r.of(path).next;
}

namespace {

// The file a snapshot replaces was flushed to disk when it was written: its cached pages are let
// go before the new text is written, so the new file takes pages just freed instead of the kernel
// finding fresh ones for a second copy of a big file (on a virtual machine, fresh pages cost
// several times the copy). A file that is not there, or not readable, is left alone.
void drop_cached_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Writes the text `make` gives unless a later snapshot of the path is on disk; a failure (of
// making the text or of writing it) is logged.
template <class Make>
bool write_ordered(const std::string& path, uint64_t ticket, const Make& make,
                   const std::function<void(const std::string&)>& log) {
  FileState* st;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    st = &r.of(path);
  }
  std::lock_guard wl(st->write_mu);
  if (ticket <= st->written) return true;  // a newer snapshot is already on disk
  try {
    drop_cached_pages(path);
    replace_file(path, make());
    st->written = ticket;
    return true;
  } catch (const std::exception& e) {
    if (log) {
      try {
        log(snapshot_failure_line(path, e.what()));
      } catch (...) {
        // The log itself failing must not end the caller either.
      }
    }
    return false;
  }
}

}  // namespace

bool SnapshotFiles::write(const std::string& path, uint64_t ticket, const Table& t,
                          const std::function<void(const std::string&)>& log) {
  return write_ordered(
      path, ticket,
      [&t] {
        CsvWriteOptions o;
        o.null_value = "";
        return t.to_csv(o);
      },
      log);
}

bool SnapshotFiles::write_text(const std::string& path, uint64_t ticket, const std::vector<std::string_view>& pieces,
                               const std::function<void(const std::string&)>& log) {
  return write_ordered(
      path, ticket, [&pieces]() -> const std::vector<std::string_view>& { return pieces; }, log);
}

bool SnapshotFiles::write_now(const std::string& path, const Table& t,
                              const std::function<void(const std::string&)>& log) {
  return write(path, ticket(path), t, log);
}

std::string snapshot_failure_line(const std::string& path, const std::string& why) {
  return fg::now_str() + " -保存文件失败:" + path + ",错误原因:" + why + "\n";
}

}  // namespace fg::books
