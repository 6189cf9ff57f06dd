// The guard of a closed standard output or error: a closed descriptor 1 or 2 is held on
// /dev/null, an open one is left alone, a closed standard input stays closed.
#include "frame/standard_descriptors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a descriptor holds: "closed", or the path it is open on.
std::string holds(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? "closed" : std::string(buf, static_cast<std::size_t>(n));
}

// Closes `fds` for one case and puts the test runner's descriptors back afterwards.
class ClosedForACase {
 public:
  explicit ClosedForACase(const std::vector<int>& fds) {
    for (int fd = 0; fd <= 2; ++fd) saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int fd : fds) ::close(fd);
  }
  ~ClosedForACase() {
    for (int fd = 0; fd <= 2; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
  }

 private:
  int saved_[3];
};

struct Case {
  const char* why;
  std::vector<int> closed;
  // What 0, 1 and 2 hold after the guard; "" = what they held before (left alone).
  const char* after[3];
};

TEST(StandardDescriptors, ClosedOutputsAreHeldOnDevNullAndNothingElseChanges) {
  const Case cases[] = {
      {"nothing closed: nothing touched", {}, {"", "", ""}},
      {"standard output closed", {1}, {"", "/dev/null", ""}},
      {"standard error closed", {2}, {"", "", "/dev/null"}},
      {"both closed", {1, 2}, {"", "/dev/null", "/dev/null"}},
      // /dev/null opens on 0 first: moved up to 1, and 0 is closed again.
      {"all three closed: standard input stays closed", {0, 1, 2}, {"closed", "/dev/null", "/dev/null"}},
  };
  for (const Case& c : cases) {
    std::string before[3], after[3];
    {
      ClosedForACase closed(c.closed);
      for (int fd = 0; fd <= 2; ++fd) before[fd] = holds(fd);
      fg::hold_closed_standard_descriptors();
      for (int fd = 0; fd <= 2; ++fd) after[fd] = holds(fd);
      // Close-on-exec: a child finds the descriptor as closed as the script left it.
      for (int fd : c.closed) {
        if (fd != 0) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.why << " fd " << fd;
      }
    }
    for (int fd = 0; fd <= 2; ++fd) {
      const std::string want = *c.after[fd] ? c.after[fd] : before[fd];
      EXPECT_EQ(after[fd], want) << c.why << " fd " << fd;
    }
  }
}

}  // namespace
