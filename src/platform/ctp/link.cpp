// Client side of the loopback wire.
#include "platform/ctp/link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// ------------------------------------------------------------------ settings

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long x = std::strtol(v, &end, 10);
  if (!end || *end || x <= 0 || x > 3600 * 1000) return fallback;
  return static_cast<int>(x);
}

std::mutex g_settings_mu;
CtpApiSettings& settings_ref() {
  static CtpApiSettings s = [] {
    CtpApiSettings d;
    d.reconnect_ms = env_int("FG_CTP_RECONNECT_MS", d.reconnect_ms);
    d.heartbeat_ms = env_int("FG_CTP_HEARTBEAT_MS", d.heartbeat_ms);
    d.heartbeat_timeout_ms = env_int("FG_CTP_HEARTBEAT_TIMEOUT_MS", d.heartbeat_timeout_ms);
    d.connect_timeout_ms = env_int("FG_CTP_CONNECT_TIMEOUT_MS", d.connect_timeout_ms);
    return d;
  }();
  return s;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CtpApiSettings ctp_api_settings() {
  std::lock_guard<std::mutex> lk(g_settings_mu);
  return settings_ref();
}

void ctp_set_api_settings(const CtpApiSettings& s) {
  std::lock_guard<std::mutex> lk(g_settings_mu);
  CtpApiSettings& d = settings_ref();
  d.reconnect_ms = std::max(1, s.reconnect_ms);
  d.heartbeat_ms = std::max(1, s.heartbeat_ms);
  d.heartbeat_timeout_ms = std::max(1, s.heartbeat_timeout_ms);
  d.connect_timeout_ms = std::max(1, s.connect_timeout_ms);
}

namespace fgwire {

ClientLink::ClientLink(Handler* handler) : handler_(handler) {}

ClientLink::~ClientLink() {
  stop();
  if (thread_.joinable()) {
    if (on_link_thread())
      thread_.detach();
    else
      thread_.join();
  }
}

void ClientLink::add_front(const char* address) {
  // The link thread reads the list without a lock: fronts are registered before Init only.
  if (address && !started_.load()) fronts_.emplace_back(address);
}

void ClientLink::start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  if (stopping_.load()) {
    std::lock_guard<std::mutex> lk(state_mu_);
    thread_done_ = true;
    return;
  }
  settings_ = ctp_api_settings();
  thread_ = std::thread([this] { run(); });
}

void ClientLink::stop() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  state_cv_.notify_all();
  if (!started_.load()) {
    // Never started: nothing to wait for; a later start() does nothing.
    started_.store(true);
    std::lock_guard<std::mutex> lk(state_mu_);
    thread_done_ = true;
    state_cv_.notify_all();
    return;
  }
  if (on_link_thread()) return;  // the thread ends after the running handler returns
  if (thread_.joinable()) thread_.join();
}

int ClientLink::join() {
  if (on_link_thread()) return -1;
  std::unique_lock<std::mutex> lk(state_mu_);
  if (!started_.load()) return 0;
  state_cv_.wait(lk, [this] { return thread_done_; });
  return 0;
}

void ClientLink::sleep_interruptible(int ms) {
  std::unique_lock<std::mutex> lk(state_mu_);
  state_cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

int ClientLink::connect_once(const std::string& address) {
  std::string host;
  int port = 0;
  if (!parse_address(address, host, port)) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return -1;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    const std::int64_t deadline = now_ns() + std::int64_t(settings_.connect_timeout_ms) * 1000000;
    for (;;) {
      if (stopping_.load()) {
        ::close(fd);
        return -1;
      }
      const std::int64_t left_ms = (deadline - now_ns()) / 1000000;
      if (left_ms <= 0) {
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left_ms, 50)));
      if (n < 0 && errno != EINTR) {
        ::close(fd);
        return -1;
      }
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Blocking from here on; reads are driven by poll.
  int fl = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool ClientLink::send_frame(const std::string& bytes) {
  if (fd_ < 0) return false;
  if (!send_all(fd_, bytes.data(), bytes.size())) {
    write_failed_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  last_send_ns_.store(now_ns());
  return true;
}

int ClientLink::send_request(Msg type, std::int32_t request_id, const void* body, std::size_t size,
                             std::int32_t aux, std::int32_t aux2) {
  std::string bytes;
  encode(bytes, type, request_id, true, nullptr, body, size, aux, aux2);
  std::lock_guard<std::mutex> lk(send_mu_);
  if (stopping_.load() || !connected_.load() || fd_ < 0) return -1;
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (it->kind == Msg::None || it->kind == type) {
      const int code = it->code;
      if (--it->remaining <= 0) refusals_.erase(it);
      return code;
    }
  }
  return send_frame(bytes) ? 0 : -1;
}

void ClientLink::run() {
  thread_id_.store(std::this_thread::get_id());
  std::size_t next_front = 0;
  while (!stopping_.load()) {
    if (fronts_.empty()) {
      sleep_interruptible(settings_.reconnect_ms);
      continue;
    }
    const std::string address = fronts_[next_front % fronts_.size()];
    ++next_front;
    const int fd = connect_once(address);
    if (stopping_.load()) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      // An unreachable front is reported at every attempt, as a read failure.
      handler_->on_disconnected(kReadFailure);
      if (!stopping_.load()) sleep_interruptible(settings_.reconnect_ms);
      continue;
    }
    {
      std::lock_guard<std::mutex> lk(send_mu_);
      fd_ = fd;
      refusals_.clear();
      write_failed_.store(false);
      last_send_ns_.store(now_ns());
      connected_.store(true);
    }
    const int reason = serve(fd);
    {
      std::lock_guard<std::mutex> lk(send_mu_);
      connected_.store(false);
      ::close(fd_);
      fd_ = -1;
      refusals_.clear();
    }
    if (stopping_.load()) break;
    handler_->on_disconnected(reason);
    if (!stopping_.load()) sleep_interruptible(settings_.reconnect_ms);
  }
  {
    std::lock_guard<std::mutex> lk(state_mu_);
    thread_done_ = true;
  }
  state_cv_.notify_all();
}

int ClientLink::serve(int fd) {
  FrameReader reader(Sender::Front);
  std::int64_t last_recv = now_ns();
  bool warned = false;
  const std::int64_t hb_ns = std::int64_t(settings_.heartbeat_ms) * 1000000;
  const std::int64_t timeout_ns = std::int64_t(settings_.heartbeat_timeout_ms) * 1000000;
  std::vector<char> buf(1 << 16);
  bool announced = false;

  for (;;) {
    if (stopping_.load()) return kReadFailure;
    if (!announced) {
      // The connect is reported from inside the read loop's thread, before any frame.
      announced = true;
      handler_->on_connected();
      continue;
    }
    const std::int64_t now = now_ns();
    if (now - last_send_ns_.load() >= hb_ns) {
      std::string hb;
      encode(hb, Msg::Heartbeat, 0, true, nullptr, nullptr, 0);
      std::lock_guard<std::mutex> lk(send_mu_);
      if (!send_frame(hb)) return kHeartbeatSendFailure;
    }
    if (now - last_recv >= timeout_ns) return kHeartbeatTimeout;
    if (!warned && now - last_recv >= timeout_ns / 2) {
      warned = true;
      handler_->on_heartbeat_warning(static_cast<int>((now - last_recv) / 1000000000));
      if (stopping_.load()) return kReadFailure;
    }
    std::int64_t wait_ns = std::min(hb_ns - (now - last_send_ns_.load()), timeout_ns - (now - last_recv));
    if (!warned) wait_ns = std::min(wait_ns, timeout_ns / 2 - (now - last_recv));
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(wait_ns / 1000000 + 1, 1, 100));
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failed_.load() ? kWriteFailure : kReadFailure;
    }
    if (n == 0) continue;
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return write_failed_.load() ? kWriteFailure : kReadFailure;
    }
    last_recv = now_ns();
    warned = false;
    reader.feed(buf.data(), static_cast<std::size_t>(got));
    Frame f;
    for (;;) {
      const int r = reader.next(f);
      if (r == 0) break;
      if (r < 0) return kBadMessage;
      if (stopping_.load()) return kReadFailure;
      switch (f.type) {
        case Msg::Heartbeat:
          break;
        case Msg::Hello:
          handler_->on_hello(f.aux, f.aux2);
          break;
        case Msg::Drop:
          return f.aux;
        case Msg::Refuse: {
          RefuseBody rb;
          if (!body_as(f, rb)) return kBadMessage;  // the reader vouches for it; never read past it
          std::string ack;
          encode(ack, Msg::RefuseAck, 0, true, nullptr, nullptr, 0, rb.token);
          std::lock_guard<std::mutex> lk(send_mu_);
          if (rb.count > 0 && (rb.code == -2 || rb.code == -3))
            refusals_.push_back(Refusal{static_cast<Msg>(rb.kind), rb.code, rb.count});
          if (!send_frame(ack)) return kWriteFailure;
          break;
        }
        default:
          handler_->on_frame(f);
          break;
      }
    }
  }
}

}  // namespace fgwire
