// Front addresses read as Python reads them, and the TCP connect probe that picks the fastest.
#include "frame/front_probe.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "core/textforms.hpp"

namespace fg {

namespace {

// Length of the white-space character starting at s[i] as str.strip() sees it, or 0.
size_t space_len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;       // U+0085, U+00A0
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;         // U+1680
  if (c == 0xe2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000..
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;         // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;         // U+3000
  return 0;
}

// Length of a white-space character ending at s[end-1], or 0.
size_t space_len_back(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n)
    if (space_len(s, end - n) == n) return n;
  return 0;
}

std::string_view strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = space_len(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = space_len_back(s.substr(0, e), e);
    if (!n || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Value of the decimal digit starting at s[i] (ASCII or full-width) and its length, or nullopt.
std::optional<std::pair<int, size_t>> digit_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= '0' && c <= '9') return std::make_pair(c - '0', size_t{1});
  // U+FF10..U+FF19: EF BC 90..99
  if (c == 0xef && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xbc) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x90 && d <= 0x99) return std::make_pair(d - 0x90, size_t{3});
  }
  return std::nullopt;
}

// int(text) for base 10 as Python reads it (surrounding white space, a sign, digits with single
// underscores between them). Values beyond the port range are reported as such.
long long python_int(std::string_view given) {
  auto bad = [&]() {
    return std::invalid_argument("invalid literal for int() with base 10: " + repr_str(given));
  };
  std::string_view s = strip(given);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size()) throw bad();
  long long v = 0;
  bool big = false, prev_digit = false, any = false;
  while (i < s.size()) {
    if (s[i] == '_') {
      if (!prev_digit) throw bad();
      prev_digit = false;
      ++i;
      continue;
    }
    auto d = digit_at(s, i);
    if (!d) throw bad();
    if (!big) {
      v = v * 10 + d->first;
      if (v > 1'000'000'000LL) big = true;
    }
    prev_digit = any = true;
    i += d->second;
  }
  if (!any || !prev_digit) throw bad();
  if (big) return neg ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  return neg ? -v : v;
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// One connect attempt to one resolved address; true when it was established in time.
bool connect_one(const addrinfo* ai, double deadline_ms) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (r == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    for (;;) {
      int wait_ms = -1;
      if (deadline_ms >= 0) {
        double left = deadline_ms - now_ms();
        if (left <= 0) break;
        wait_ms = static_cast<int>(std::ceil(left));
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ok = true;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

FrontAddr parse_front_addr(std::string_view addr) {
  const std::string_view given = addr;
  constexpr std::string_view prefix = "tcp://";
  if (addr.substr(0, prefix.size()) == prefix) addr.remove_prefix(prefix.size());
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos)
    throw std::invalid_argument("front address " + repr_str(given) +
                                " has no port: it must be host:port (tcp://host:port)");
  FrontAddr out;
  out.host = std::string(strip(addr.substr(0, colon)));
  std::string_view port_text = strip(addr.substr(colon + 1));
  long long port = python_int(port_text);
  if (port < 0 || port > 65535) throw std::invalid_argument("port must be 0-65535.");
  out.port = static_cast<int>(port);
  return out;
}

double measure_latency_ms(const std::string& host, int port, double timeout_sec) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double start = now_ms();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (host.empty() || ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res)
    return inf;
  bool ok = false;
  for (const addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    // Each resolved address gets the whole time-out, as a plain connect with time-out does.
    double each = timeout_sec < 0 ? -1.0 : now_ms() + timeout_sec * 1000.0;
    ok = connect_one(ai, each);
  }
  ::freeaddrinfo(res);
  if (!ok) return inf;
  return now_ms() - start;
}

NoFrontReachable::NoFrontReachable()
    : std::runtime_error("所有前置地址均无法连接，请检查网络或地址有效性。") {}

FastestFront select_fastest_front(const std::vector<std::string>& front_addresses,
                                  double timeout_sec, int max_workers) {
  if (max_workers < 1) throw std::invalid_argument("max_workers must be greater than 0");

  // Parse in list order; the first malformed address stops the list there, after the
  // addresses before it have been probed.
  std::vector<FrontAddr> parsed;
  std::optional<std::invalid_argument> parse_error;
  for (const auto& a : front_addresses) {
    try {
      parsed.push_back(parse_front_addr(a));
    } catch (const std::invalid_argument& e) {
      parse_error = e;
      break;
    }
  }

  struct Done {
    size_t index;
    double ms;
  };
  std::vector<Done> done;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= parsed.size()) return;
      double ms = measure_latency_ms(parsed[i].host, parsed[i].port, timeout_sec);
      std::lock_guard<std::mutex> lk(mu);
      done.push_back({i, ms});
    }
  };
  size_t n_threads = std::min(parsed.size(), static_cast<size_t>(max_workers));
  std::vector<std::thread> pool;
  pool.reserve(n_threads);
  try {
    for (size_t t = 0; t < n_threads; ++t) pool.emplace_back(worker);
  } catch (...) {
    next.store(parsed.size());  // the threads already running finish their probe and stop
    for (auto& t : pool) t.join();
    throw;
  }
  for (auto& t : pool) t.join();
  if (parse_error) throw *parse_error;

  // Completion-order map from address text to time: a repeated address keeps its first place
  // and the time collected last.
  std::vector<std::pair<std::string, double>> times;
  for (const auto& d : done) {
    const std::string& a = front_addresses[d.index];
    bool found = false;
    for (auto& t : times)
      if (t.first == a) {
        t.second = d.ms;
        found = true;
        break;
      }
    if (!found) times.emplace_back(a, d.ms);
  }
  const std::pair<std::string, double>* best = nullptr;
  for (const auto& t : times) {
    if (std::isinf(t.second)) continue;
    if (!best || t.second < best->second) best = &t;
  }
  if (!best) throw NoFrontReachable();
  return {best->first, best->second};
}

}  // namespace fg
