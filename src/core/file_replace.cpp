// Replacing a file through a flushed temporary file and a rename.
#include "core/file_replace.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fg {

namespace {

// The pid of a temporary name "<file>.tmp<pid>-<count>", or -1 when the name is not one.
long temporary_pid(const std::string& name, const std::string& file) {
  const std::string head = file + ".tmp";
  if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return -1;
  const std::size_t dash = name.find('-', head.size());
  if (dash == std::string::npos || dash == head.size() || dash + 1 == name.size()) return -1;
  for (std::size_t i = head.size(); i < name.size(); ++i)
    if (i != dash && (name[i] < '0' || name[i] > '9')) return -1;
  try {
    return std::stol(name.substr(head.size(), dash - head.size()));
  } catch (...) {
    return -1;
  }
}

void throw_errno(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

}  // namespace

std::string temporary_path(const std::string& path) {
  static std::atomic<unsigned long> count{0};
  return path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(count.fetch_add(1));
}

void remove_stale_temporaries(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string file = target.filename().string();
  const long self = static_cast<long>(::getpid());
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const long pid = temporary_pid(name, file);
    if (pid < 0) continue;
    // Our own are not in flight (writes of one path are serialised); another process's only
    // when that process is gone.
    const bool gone = pid == self || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (gone) fs::remove(it->path(), ec);
  }
}

void replace_file(const std::string& path, std::string_view text) {
  replace_file(path, std::vector<std::string_view>{text});
}

void replace_file(const std::string& path, const std::vector<std::string_view>& pieces) {
  remove_stale_temporaries(path);
  // A temporary name is one anyone can work out, and the sweep above leaves a moment in which a
  // symbolic link can be planted at it (a folder shared with another user): the file is created
  // afresh, never opened through what stands there, else the text would go into the link's
  // target. A name taken meanwhile gives way to the next one.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = temporary_path(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw_errno(errno, "cannot write " + path);
  int err = 0;
  // The pieces leave in batches of at most IOV_MAX; a short write resumes inside its piece.
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces)
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  for (std::size_t next = 0; next < iov.size() && !err;) {
    const int count = static_cast<int>(std::min<std::size_t>(IOV_MAX, iov.size() - next));
    const ssize_t k = ::writev(fd, &iov[next], count);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      err = k < 0 ? errno : EIO;
      break;
    }
    for (auto left = static_cast<std::size_t>(k); left > 0;) {
      iovec& v = iov[next];
      if (left >= v.iov_len) {
        left -= v.iov_len;
        ++next;
      } else {
        v.iov_base = static_cast<char*>(v.iov_base) + left;
        v.iov_len -= left;
        left = 0;
      }
    }
  }
  // On disk before the rename: a crash after it must not leave an empty or partial file.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throw_errno(err, "cannot write " + path);
  }
  // The rename itself reaches the disk with its folder.
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace fg
