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

std::string& client_key_ref() {
  static std::string k = [] {
    const char* v = std::getenv("FG_CTP_CLIENT_KEY");
    return std::string(v ? v : "").substr(0, sizeof(fgwire::KeyBody::key) - 1);
  }();
  return k;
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

std::string ctp_client_key() {
  std::lock_guard<std::mutex> lk(g_settings_mu);
  return client_key_ref();
}

void ctp_set_client_key(const std::string& key) {
  std::lock_guard<std::mutex> lk(g_settings_mu);
  client_key_ref() = key.substr(0, sizeof(fgwire::KeyBody::key) - 1);
}

namespace fgwire {

ClientLink::ClientLink(Handler* handler) : handler_(handler) {}

ClientLink::~ClientLink() {
  stop();
  std::lock_guard<std::mutex> lk(join_mu_);
  if (thread_.joinable()) {
    if (on_link_thread())
      thread_.detach();
    else
      thread_.join();
  }
}

void ClientLink::join_thread() {
  std::lock_guard<std::mutex> lk(join_mu_);
  if (thread_.joinable() && !on_link_thread()) thread_.join();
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
  key_ = ctp_client_key();
  send_timeout_ns_.store(std::int64_t(settings_.heartbeat_timeout_ms) * 1000000);
  thread_ = std::thread([this] { run(); });
}

void ClientLink::wake_waiters() {
  // Taken for a moment so that a waiter between its check and its sleep cannot miss the change.
  { std::lock_guard<std::mutex> lk(state_mu_); }
  state_cv_.notify_all();
}

void ClientLink::stop() {
  stopping_.store(true);
  shut_socket();  // wakes the link thread's poll and a writer waiting for room
  wake_waiters();  // and a held send
  if (!started_.load()) {
    // Never started: nothing to wait for; a later start() does nothing.
    started_.store(true);
    std::lock_guard<std::mutex> lk(state_mu_);
    thread_done_ = true;
    state_cv_.notify_all();
    return;
  }
  if (on_link_thread()) return;  // the thread ends after the running handler returns
  join_thread();
}

int ClientLink::join() {
  if (on_link_thread()) return -1;
  std::unique_lock<std::mutex> lk(state_mu_);
  if (!started_.load()) return 0;
  state_cv_.wait(lk, [this] { return thread_done_; });
  lk.unlock();
  // Stopped from inside a handler, the thread was left to end by itself: reaped here.
  join_thread();
  return 0;
}

void ClientLink::sleep_interruptible(int ms) {
  std::unique_lock<std::mutex> lk(state_mu_);
  state_cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

bool ClientLink::hold_until(std::int64_t until_ns, std::uint64_t link) {
  const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until_ns));
  std::unique_lock<std::mutex> lk(state_mu_);
  state_cv_.wait_until(lk, until, [&] { return stopping_.load() || link_.load() != link; });
  return !stopping_.load() && link_.load() == link;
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
  // Stays non-blocking: reads are driven by poll, writes wait for room with a deadline.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void ClientLink::shut_socket() {
  std::lock_guard<std::mutex> lk(fd_mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool ClientLink::has_room() {
  if (fd_ < 0) return false;
  pollfd pf{fd_, POLLOUT, 0};
  return ::poll(&pf, 1, 0) > 0 && (pf.revents & POLLOUT);
}

bool ClientLink::send_frame(const std::string& bytes, std::int64_t deadline_ns, std::int64_t progress_ns) {
  if (fd_ < 0) return false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      left -= static_cast<std::size_t>(w);
      // A front that reads, however slowly, is not stalled.
      if (progress_ns > 0) deadline_ns = std::max(deadline_ns, now_ns() + progress_ns);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping_.load()) {
      // No room: the front is not reading. Wait for room until the deadline; a shut socket
      // (stop(), the link thread giving up) wakes the poll at once.
      const std::int64_t wait_ms = (deadline_ns - now_ns()) / 1000000;
      if (wait_ms > 0) {
        pollfd pf{fd_, POLLOUT, 0};
        ::poll(&pf, 1, static_cast<int>(std::min<std::int64_t>(wait_ms, 100)));
        continue;
      }
    }
    // Failed, stopping or out of time: a frame half written cannot be taken back, so the link
    // is given up.
    write_failed_.store(true);
    shut_socket();
    return false;
  }
  last_send_ns_.store(now_ns());
  return true;
}

int ClientLink::send_request(Msg type, std::int32_t request_id, const void* body, std::size_t size,
                             std::int32_t aux, std::int32_t aux2) {
  std::string bytes;
  encode(bytes, type, request_id, true, nullptr, body, size, aux, aux2);
  return send_encoded(type, bytes);
}

int ClientLink::send_encoded(Msg type, const std::string& frames) {
  if (stopping_.load() || !connected_.load()) return -1;
  // Held by the front's order first: the send waits in the caller's thread, holding no lock, for
  // what is left of the order's allowance at most, and meets a refusal or a loss that came
  // meanwhile as any send does. The wait is taken from the allowance before it begins, so sends
  // held side by side cannot spend more than the order allows between them.
  std::int64_t hold_ns = 0;
  std::uint64_t link = 0;
  std::string cut;
  {
    std::lock_guard<std::mutex> lk(refuse_mu_);
    for (auto it = holds_.begin(); it != holds_.end(); ++it) {
      if (it->kind == Msg::None || it->kind == type) {
        hold_ns = std::min(std::int64_t(it->delay_ms) * 1000000, it->allowance_ns);
        it->allowance_ns -= hold_ns;
        ++it->held;
        if (--it->remaining <= 0) {
          holds_.erase(it);
        } else if (it->allowance_ns <= 0) {
          cut = hold_cut_text(*it);
          holds_.erase(it);
        }
        break;
      }
    }
    link = link_.load();
  }
  if (!cut.empty()) handler_->on_note(cut);
  if (hold_ns > 0) {
    if (!hold_until(now_ns() + hold_ns, link)) return -1;
    if (stopping_.load() || !connected_.load()) return -1;
  }
  {
    std::lock_guard<std::mutex> lk(refuse_mu_);
    for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
      if (it->kind == Msg::None || it->kind == type) {
        const int code = it->code;
        if (--it->remaining <= 0) refusals_.erase(it);
        return code;
      }
    }
  }
  std::lock_guard<std::mutex> lk(send_mu_);
  if (stopping_.load() || !connected_.load() || fd_ < 0) return -1;
  const std::int64_t timeout = send_timeout_ns_.load();
  return send_frame(frames, now_ns() + timeout, timeout) ? 0 : -1;
}

bool ClientLink::send_owed_acks(std::int64_t deadline_ns) {
  std::string bytes;
  {
    std::lock_guard<std::mutex> lk(refuse_mu_);
    if (owed_acks_.empty()) return true;
  }
  std::unique_lock<std::mutex> line(send_mu_, std::try_to_lock);
  // A writer holds the line, or the front is not taking bytes: the next round sends them.
  if (!line.owns_lock() || !has_room()) return true;
  {
    std::lock_guard<std::mutex> lk(refuse_mu_);
    for (std::int32_t token : owed_acks_) encode(bytes, Msg::RefuseAck, 0, true, nullptr, nullptr, 0, token);
    owed_acks_.clear();
  }
  return send_frame(bytes, deadline_ns);
}

// Taken before it is acknowledged: a caller told of the acknowledgement meets it.
bool ClientLink::take_refusal(const RefuseBody& rb) {
  std::lock_guard<std::mutex> lk(refuse_mu_);
  if (owed_acks_.size() >= std::size_t(kMaxOrders)) return false;
  if (rb.count > 0 && (rb.code == -2 || rb.code == -3)) {
    if (refusals_.size() >= std::size_t(kMaxOrders)) return false;
    refusals_.push_back(Refusal{static_cast<Msg>(rb.kind), rb.code, std::min(rb.count, kMaxOrderSends)});
  }
  owed_acks_.push_back(rb.token);
  return true;
}

std::string ClientLink::hold_cut_text(const Hold& h) const {
  const char* name = h.kind == Msg::None ? "" : msg_name(h.kind);
  return std::string("flow-control hold cut: ") + (*name ? name : "every kind") + ", " +
         std::to_string(h.held) + (h.held == 1 ? " send held " : " sends held ") + std::to_string(h.delay_ms) +
         " ms each at most, " +
         std::to_string(send_timeout_ns_.load() / 1000000) + " ms in all; the " + std::to_string(h.remaining) +
         " it still named go out unheld";
}

bool ClientLink::take_hold(const HoldBody& hb) {
  std::lock_guard<std::mutex> lk(refuse_mu_);
  if (owed_acks_.size() >= std::size_t(kMaxOrders)) return false;
  if (hb.count > 0 && hb.delay_ms > 0) {
    if (holds_.size() >= std::size_t(kMaxOrders)) return false;
    // However long and often the front asks, the order delays its sends by one send deadline in
    // all (send_encoded).
    holds_.push_back(Hold{static_cast<Msg>(hb.kind), hb.delay_ms, std::min(hb.count, kMaxOrderSends),
                          send_timeout_ns_.load()});
  }
  owed_acks_.push_back(hb.token);
  return true;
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
      std::lock_guard<std::mutex> lk(refuse_mu_);
      refusals_.clear();
      holds_.clear();
      owed_acks_.clear();
    }
    {
      std::lock_guard<std::mutex> lk(send_mu_);
      std::lock_guard<std::mutex> fk(fd_mu_);
      fd_ = fd;
      write_failed_.store(false);
      last_send_ns_.store(now_ns());
      // The key goes first, before the handler hears of the link and sends anything: a front
      // that requires it judges the link by its first frame.
      if (!key_.empty()) {
        KeyBody kb;
        std::memcpy(kb.key, key_.data(), key_.size());
        std::string bytes;
        encode(bytes, Msg::Key, 0, true, nullptr, &kb, sizeof kb);
        if (!send_frame(bytes, now_ns() + send_timeout_ns_.load())) write_failed_.store(true);
      }
      connected_.store(true);
    }
    const int reason = serve(fd);
    // Shut first, so that a writer waiting for room lets go of the line at once.
    connected_.store(false);
    shut_socket();
    {
      std::lock_guard<std::mutex> lk(send_mu_);
      std::lock_guard<std::mutex> fk(fd_mu_);
      ::close(fd_);
      fd_ = -1;
    }
    {
      std::lock_guard<std::mutex> lk(refuse_mu_);
      refusals_.clear();
      holds_.clear();
      owed_acks_.clear();
    }
    if (stopping_.load()) break;  // stop() has woken a held send
    handler_->on_disconnected(reason);
    // A send held on the lost link lets go once the handler has seen the loss: what callers
    // queued behind it meanwhile is the handler's to answer, as at any loss.
    {
      std::lock_guard<std::mutex> lk(state_mu_);
      link_.fetch_add(1);
    }
    state_cv_.notify_all();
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
  std::int64_t stalled_since = 0;  // when a due heartbeat first found no room (0: it has not)

  for (;;) {
    if (stopping_.load()) return kReadFailure;
    if (!announced) {
      // The connect is reported from inside the read loop's thread, before any frame.
      announced = true;
      handler_->on_connected();
      continue;
    }
    if (write_failed_.load()) return kWriteFailure;
    const std::int64_t now = now_ns();
    if (now - last_recv >= timeout_ns) return kHeartbeatTimeout;
    // The link thread's own writes wait for room no longer than the front's silence may last.
    const std::int64_t own_deadline = last_recv + timeout_ns;
    bool line_busy = false;
    if (!send_owed_acks(own_deadline)) return kWriteFailure;
    if (now - last_send_ns_.load() >= hb_ns) {
      std::unique_lock<std::mutex> line(send_mu_, std::try_to_lock);
      // A writer that gave up did so holding the line: seen here, it is the loss's reason.
      if (line.owns_lock() && write_failed_.load()) return kWriteFailure;
      const bool room = line.owns_lock() && has_room();
      if (room) {
        std::string hb;
        encode(hb, Msg::Heartbeat, 0, true, nullptr, nullptr, 0);
        if (!send_frame(hb, own_deadline)) return kHeartbeatSendFailure;
        stalled_since = 0;
      } else {
        // Bytes left by a writer that has gone wait for a front that reads nothing: nobody else
        // has a deadline running, so the heartbeat's own time-out judges the stall.
        if (line.owns_lock()) {
          if (stalled_since == 0) stalled_since = now;
          if (now - stalled_since >= timeout_ns) return kHeartbeatSendFailure;
        } else {
          stalled_since = 0;  // a writer is on the line with a deadline of its own
        }
        // A writer is sending, or bytes already wait for the front to read them: a heartbeat
        // would add nothing, and the link thread must not wait for room.
        line_busy = true;
      }
    }
    if (!warned && now - last_recv >= timeout_ns / 2) {
      warned = true;
      handler_->on_heartbeat_warning(static_cast<int>((now - last_recv) / 1000000000));
      if (stopping_.load()) return kReadFailure;
    }
    std::int64_t wait_ns = timeout_ns - (now - last_recv);
    // With the line busy the heartbeat is looked at again shortly, not in a tight loop.
    wait_ns = std::min(wait_ns, line_busy ? std::int64_t(20000000) : hb_ns - (now - last_send_ns_.load()));
    if (!warned) wait_ns = std::min(wait_ns, timeout_ns / 2 - (now - last_recv));
    {
      std::lock_guard<std::mutex> lk(refuse_mu_);
      if (!owed_acks_.empty()) wait_ns = std::min(wait_ns, std::int64_t(20000000));
    }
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
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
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
          if (!take_refusal(rb)) return kBadMessage;
          if (!send_owed_acks(last_recv + timeout_ns)) return kWriteFailure;
          break;
        }
        case Msg::Hold: {
          HoldBody hb;
          if (!body_as(f, hb)) return kBadMessage;
          if (!take_hold(hb)) return kBadMessage;
          if (!send_owed_acks(last_recv + timeout_ns)) return kWriteFailure;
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
