// Small helpers of the C++ tests (and, through own_clients.hpp, the key that makes a test's fronts
// take only its own clients): a temporary folder, reading a file whole, counting a text's
// occurrences, a socket listening on 127.0.0.1, a thread's run state, and waiting for a condition
// with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "own_clients.hpp"

namespace fgtest {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "fgtest") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A socket listening on 127.0.0.1 on a port the kernel picks (it accepts nothing itself).
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  // Stops listening: a connect to the address is then refused.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port); }
};

// A port of 127.0.0.1 held by a socket bound to it that does not listen: a connect there is refused
// at once, and no other socket takes the port while it is held (a port merely freed may be taken
// at any moment by a front of a test running beside). listen() opens a listener on the same port
// beside it (both share the port through SO_REUSEPORT, which the fronts never set) and
// stop_listening() closes that listener again: the port stays held, refusing connects.
struct HeldPort {
  int fd = -1;
  int listener = -1;
  int port = 0;
  HeldPort() {
    fd = bound_socket(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() {
    stop_listening();
    if (fd >= 0) ::close(fd);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // True when the listener is up.
  bool listen() {
    listener = bound_socket(port);
    return listener >= 0 && ::listen(listener, 64) == 0;
  }
  void stop_listening() {
    if (listener >= 0) ::close(listener);
    listener = -1;
  }
  // Frees the port, for a front the test opens there next (at once: a moment's window, where a
  // merely freed port leaves the whole wait before it).
  void release() {
    stop_listening();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port); }

 private:
  static int bound_socket(int at) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(at));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }
};

// The state letter of one of this process's threads, read from /proc: 'R' running or runnable,
// 'S' asleep (parked in a wait), '?' once it has ended. A spinning wait stays runnable; a thread
// seen 'S' has got as far as a wait that parks.
inline char thread_state(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return '?';
  char line[512] = {};
  const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(line, ')');  // the name may hold spaces; the state follows it
  return close && close + 2 < line + n ? close[2] : '?';
}

// Polls pred every 5 ms until it holds or `limit` has passed; its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace fgtest
