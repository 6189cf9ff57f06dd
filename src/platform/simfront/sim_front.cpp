// The simulated front: listeners, connections, scripting and the price process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/simfront/sim_front_impl.hpp"

namespace fgsim {

namespace {

// Steady-clock nanoseconds: heartbeat and timeout arithmetic stays monotonic, whatever happens to
// the wall clock.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads an order or trade id as a number so the counters can start above it. Spaces are skipped
// wherever they stand, because make_id may pad ids with leading spaces. Any other non-digit, an
// empty or all-space text, or a value past kLargestId gives 0, which never raises a counter.
// Examples: "   100234" gives 100234, "A12" gives 0.
long numeric_id(std::string_view s) {
  long v = 0;
  bool any = false;
  for (char ch : s) {
    if (ch == ' ') continue;
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
    any = true;
    if (v > kLargestId) return 0;
  }
  return any ? v : 0;
}

// A loopback address (127.0.0.0/8) in network order, or false.
bool loopback_address(const std::string& host, in_addr& out) {
  // inet_pton accepts only dotted-quad text, so a host name such as "localhost" is refused here.
  if (inet_pton(AF_INET, host.c_str(), &out) != 1) return false;
  return (ntohl(out.s_addr) >> 24) == 127;
}

// Returns a listening descriptor and writes the port it actually bound into bound_port, or returns
// -1 if socket, bind or listen fails. A port of 0 lets the kernel choose one.
int open_listener(const in_addr& host, int port, int& bound_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr = host;  // loopback only
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = ntohs(sa.sin_port);
  return fd;
}

// A path reaches the system calls whole or not at all: a NUL in it would cut it there (another
// file read, or a lock made at the cut name).
void check_file_path(const char* what, const std::string& path) {
  // A std::string can hold an embedded NUL that c_str() would silently end at, so such a path is
  // refused whole.
  if (path.find('\0') != std::string::npos)
    throw std::invalid_argument(std::string(what) + " may not hold a NUL character (it names a file)");
}

// Both matches a link of either kind; a specific kind matches only itself.
bool front_matches(FrontKind want, FrontKind have) { return want == FrontKind::Both || want == have; }

}  // namespace

// If set, called with a descriptor number right after a reader thread has closed that connection.
// It is atomic so it can be set from any thread while readers run.
std::atomic<void (*)(int fd)> reader_closed_hook{nullptr};

// ------------------------------------------------------------------ construction

SimFront::Impl::Impl(SimWorld world, SimFrontOptions options) : opts(std::move(options)), w(std::move(world)) {
  // Checked before restore_kept_state or keep_state can touch the file.
  check_file_path("numbering_file", opts.numbering_file);
  in_addr probe{};
  // probe is only a check here; start() parses the host again for the address it binds.
  if (!loopback_address(opts.host, probe)) throw std::invalid_argument("the front listens on loopback addresses only: " + opts.host);
  if (!opts.trading_day.empty()) {
    // Only the length is checked here, not that the eight characters are digits.
    if (opts.trading_day.size() != 8) throw std::invalid_argument("trading day must be YYYYMMDD");
    w.trading_day = opts.trading_day;
    // Keeps the account's TradingDay in step with the world's day.
    ctp_set_text(w.account.TradingDay, w.trading_day);
  }
  // Growth works on the loaded world first; the kept state from the numbering file is then applied
  // over that result.
  if (opts.grow_instruments > 0 || opts.grow_orders > 0)
    grow_world(w, opts.grow_instruments, opts.grow_orders, opts.seed);
  if (opts.grow_held > 0) grow_held(w, opts.grow_held, opts.seed);
  if (!opts.numbering_file.empty()) restore_kept_state();

  // Counters start above every id the world already holds.
  long max_sys = 100000, max_trade = 100000;
  int max_session = 100000;
  // Rebuilds the lookup indexes from the loaded orders: by (FrontID, SessionID, OrderRef), by
  // (ExchangeID, OrderSysID) when a sysid is set, and a per-instrument resting list for the two
  // queueing statuses. Each index holds positions into w.orders, so they stay valid only while
  // w.orders is appended to and never reordered.
  for (std::size_t k = 0; k < w.orders.size(); ++k) {
    const auto& o = w.orders[k];
    max_sys = std::max(max_sys, numeric_id(ctp_text(o.OrderSysID)));
    max_session = std::max(max_session, o.SessionID);
    next_sequence = std::max(next_sequence, o.SequenceNo + 1);
    order_by_ref[{o.FrontID, o.SessionID, std::string(ctp_text(o.OrderRef))}] = k;
    if (o.OrderSysID[0])
      order_by_sysid[{std::string(ctp_text(o.ExchangeID)), std::string(ctp_text(o.OrderSysID))}] = k;
    if (o.OrderStatus == THOST_FTDC_OST_NoTradeQueueing || o.OrderStatus == THOST_FTDC_OST_PartTradedQueueing)
      resting[std::string(ctp_text(o.InstrumentID))].push_back(k);
  }
  // One frozen-fee slot per order, indexed like w.orders; loaded orders start with nothing frozen.
  order_fee_frozen.assign(w.orders.size(), 0.0);
  for (const auto& t : w.trades) max_trade = std::max(max_trade, numeric_id(ctp_text(t.TradeID)));
  next_sysid = max_sys + 1;
  next_tradeid = max_trade + 1;
  next_session = max_session + 1;
  // Injected orders get a session number of their own that no client session will receive.
  // Example: a highest session of 100007 gives external_session 100008 and next_session 100009.
  external_session = next_session++;
  // Numbers go on above both what the books hold and what the file kept.
  next_sysid = std::max(next_sysid, kept_numbers[0]);
  next_tradeid = std::max(next_tradeid, kept_numbers[1]);
  // The kept sequence is clamped to the int maximum before narrowing, so a large kept value cannot
  // wrap negative.
  next_sequence = std::max(next_sequence, static_cast<int>(std::min<long>(kept_numbers[2], 0x7fffffff)));

  // The day's returns so far form the start of the private topic.
  for (const auto& o : w.orders) flow.push_back(FlowItem{++flow_seq, Msg::OnRtnOrder, std::string(reinterpret_cast<const char*>(&o), sizeof o)});
  for (const auto& t : w.trades) flow.push_back(FlowItem{++flow_seq, Msg::OnRtnTrade, std::string(reinterpret_cast<const char*>(&t), sizeof t)});
  // Markets are opened only after the world is final (grown, restored, dated), so their quotes use
  // the final instruments and bases.
  init_markets();
  // The state this start begins from is on file at once (a trading day named for this start
  // included, and the prices it quotes), not only after the first return.
  keep_state();
  // The timer thread runs for the object's whole life, not only while listening; the ticker runs
  // only when tick_ms is positive.
  timer = std::thread([this] { timer_loop(); });
  if (opts.tick_ms > 0) ticker = std::thread([this] { ticker_loop(); });
}

// stop() first ends the listeners and every link. Both loop threads wait on timer_cv under
// timer_mu. Taking and releasing timer_mu after shutting is stored means a loop that read shutting
// as false before the store has since reached its wait, so the second notify cannot be lost and
// the joins return.
SimFront::Impl::~Impl() {
  stop();
  shutting.store(true);
  timer_cv.notify_all();
  {
    std::lock_guard<std::mutex> lk(timer_mu);
  }
  timer_cv.notify_all();
  if (timer.joinable()) timer.join();
  if (ticker.joinable()) ticker.join();
}

// The path is checked before the file is loaded.
SimFront::SimFront(SimFrontOptions options) {
  check_file_path("data_file", options.data_file);
  SimWorld w = load_world_file(options.data_file);
  impl_ = std::make_unique<Impl>(std::move(w), std::move(options));
}

SimFront::SimFront(SimWorld world, SimFrontOptions options)
    : impl_(std::make_unique<Impl>(std::move(world), std::move(options))) {}

// Defined here, where Impl is a complete type, as the unique_ptr to it requires.
SimFront::~SimFront() = default;

// ------------------------------------------------------------------ listeners and connections

void SimFront::Impl::start() {
  // life_mu keeps start and stop from running at once; a start while already listening does
  // nothing.
  std::lock_guard<std::mutex> lk(life_mu);
  if (listening.load()) return;
  if (!opts.numbering_file.empty()) {
    // Started again after a stop: the file is this front's again, unless another took it.
    std::lock_guard<std::mutex> books(mu);
    // kept_lock below 0 means the file lock is not held, as after stop() released it.
    if (kept_lock < 0) lock_kept_file();
  }
  int tp = 0, mp = 0;
  // After a first start, a later start reuses the ports bound before, even when the options asked
  // for 0, so clients can reconnect to the same addresses.
  const int want_trade = trade_port.load() ? trade_port.load() : opts.trade_port;
  const int want_md = md_port.load() ? md_port.load() : opts.md_port;
  in_addr host{};
  if (!loopback_address(opts.host, host)) throw std::invalid_argument("the front listens on loopback addresses only");
  trade_listen = open_listener(host, want_trade, tp);
  if (trade_listen < 0) throw std::runtime_error("trade front cannot listen on port " + std::to_string(want_trade));
  md_listen = open_listener(host, want_md, mp);
  // On failure the trade listener is closed as well, so a failed start holds no port.
  if (md_listen < 0) {
    ::close(trade_listen);
    trade_listen = -1;
    throw std::runtime_error("market-data front cannot listen on port " + std::to_string(want_md));
  }
  trade_port.store(tp);
  md_port.store(mp);
  // Set before the acceptor threads start, because accept_loop runs only while listening is true.
  listening.store(true);
  trade_acceptor = std::thread([this, fd = trade_listen] { accept_loop(fd, FrontKind::Trade); });
  md_acceptor = std::thread([this, fd = md_listen] { accept_loop(fd, FrontKind::Md); });
}

// Acceptors see listening turn false within one 50 ms poll and are joined before their descriptors
// close. Every link is then shut down. The wait releases mu so reader threads can finish their
// cleanup, and it returns only once each of them has closed its descriptor.
void SimFront::Impl::stop() {
  {
    std::lock_guard<std::mutex> lk(life_mu);
    if (listening.exchange(false)) {
      if (trade_acceptor.joinable()) trade_acceptor.join();
      if (md_acceptor.joinable()) md_acceptor.join();
      ::close(trade_listen);
      ::close(md_listen);
      trade_listen = md_listen = -1;
    }
  }
  std::unique_lock<std::mutex> lk(mu);
  // close_conn only shuts the sockets down; each reader thread closes its own descriptor.
  for (auto& [id, c] : conns) close_conn(*c);
  for (auto& [id, c] : unproven) close_conn(*c);
  conn_cv.wait(lk, [this] { return active_readers == 0; });
  // The last prices quoted, for the day's settlement on a later start; then the file is free
  // for another front.
  keep_state();
  unlock_kept_file();
}

// shutdown wakes any thread blocked in send or recv on this socket, but the descriptor stays open
// until the reader closes it, so its number cannot be reused while another thread still writes to
// it. The flag is set under out_mu, and the notify wakes the writer to see it.
void SimFront::Impl::close_conn(Conn& c) {
  {
    std::lock_guard<std::mutex> lk(c.out_mu);
    c.closed = true;
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  c.out_cv.notify_all();
}

// The 50 ms poll lets the loop notice stop() soon after listening turns false; a failed accept is
// skipped and the loop goes on.
void SimFront::Impl::accept_loop(int listen_fd, FrontKind kind) {
  while (listening.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    if (n <= 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->kind = kind;
    c->last_recv_ns.store(now_ns());
    {
      std::lock_guard<std::mutex> lk(mu);
      c->id = next_conn_id++;
      // The reader is counted under mu before its thread exists, so a stop() that starts now still
      // waits for it.
      ++active_readers;
      // Without a client key every link is admitted at once. With one, the link waits in unproven
      // until reader_loop checks its first frame.
      if (opts.client_key.empty())
        admit(c);
      else
        unproven[c->id] = c;  // judged by its first frame
    }
    // The writer thread is joinable and owned by the Conn. The reader is detached and joins the
    // writer itself before closing the socket.
    c->writer = std::thread([this, c] { writer_loop(c); });
    std::thread([this, c] { reader_loop(c); }).detach();
  }
}

// Caller holds mu. The link first receives Hello, carrying ftd_pkg_freq and qry_freq as its aux
// values. Then each queued refusal for its kind is sent and removed, so a pending refusal reaches
// only the first matching link admitted.
void SimFront::Impl::admit(const ConnPtr& c) {
  conns[c->id] = c;
  send(*c, frame(Msg::Hello, 0, true, nullptr, nullptr, 0, w.ftd_pkg_freq, w.qry_freq));
  for (auto it = pending_refusals.begin(); it != pending_refusals.end();) {
    if (front_matches(it->front, c->kind)) {
      send(*c, frame(Msg::Refuse, 0, true, nullptr, &it->body, sizeof it->body));
      it = pending_refusals.erase(it);
    } else {
      ++it;
    }
  }
}

// False for any other frame type or a body that does not fit KeyBody. The last byte is forced to
// NUL, so a key filling the whole array is compared as text without reading past it.
bool SimFront::Impl::presents_key(const fgwire::Frame& f) const {
  fgwire::KeyBody kb;
  if (f.type != Msg::Key || !fgwire::body_as(f, kb)) return false;
  kb.key[sizeof kb.key - 1] = '\0';
  return opts.client_key == kb.key;
}

void SimFront::Impl::writer_loop(ConnPtr c) {
  // Example: heartbeat_ms 5000 gives 5e9 ns. Values below 1 are raised to 1 ms.
  const std::int64_t hb_ns = std::int64_t(std::max(1, opts.heartbeat_ms)) * 1000000;
  std::unique_lock<std::mutex> lk(c->out_mu);
  c->last_send_ns = now_ns();
  for (;;) {
    // due may be zero or negative once a heartbeat is late; the wait below is clamped to at least
    // 1 ms, so the loop never spins.
    const std::int64_t due = c->last_send_ns + hb_ns - now_ns();
    c->out_cv.wait_for(lk, std::chrono::nanoseconds(std::max<std::int64_t>(due, 1000000)),
                       [&] { return c->closed || (!c->out.empty() && !c->silent); });
    if (c->closed) break;
    // A silent link, set by drop_locked for a heartbeat timeout, has its output thrown away and
    // gets no heartbeats, so the client's own heartbeat timer fires.
    if (c->silent) {
      c->out.clear();
      c->out_bytes = 0;
      continue;
    }
    std::string bytes;
    if (!c->out.empty()) {
      // Every queued chunk is joined into one buffer and sent in a single write.
      while (!c->out.empty()) {
        bytes += c->out.front();
        c->out.pop_front();
      }
      c->out_bytes = 0;
    } else if (now_ns() - c->last_send_ns >= hb_ns - 1000000) {
      fgwire::encode(bytes, Msg::Heartbeat, 0, true, nullptr, nullptr, 0);
    } else {
      continue;
    }
    // While the lock is released for the write, writing tells send() not to write to the socket
    // directly, which would mix its bytes into this write.
    c->writing = true;
    lk.unlock();
    const bool ok = fgwire::send_all(c->fd, bytes.data(), bytes.size());
    lk.lock();
    c->writing = false;
    c->last_send_ns = now_ns();
    // A failed write ends the link; the reader sees closed on its next turn and cleans up.
    if (!ok) {
      c->closed = true;
      ::shutdown(c->fd, SHUT_RDWR);
      break;
    }
  }
}

// One detached thread per link reads up to 64 KiB at a time, decodes frames, and finally removes
// the link and closes its socket.
void SimFront::Impl::reader_loop(ConnPtr c) {
  fgwire::FrameReader reader(fgwire::Sender::Api);
  std::vector<char> buf(1 << 16);
  bool proven = opts.client_key.empty();
  // Example: heartbeat_timeout_ms 3000 ends a link after 3 s without any byte. last_recv_ns was
  // set at accept, so the clock starts there.
  const std::int64_t timeout = std::int64_t(std::max(1, opts.heartbeat_timeout_ms)) * 1000000;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(c->out_mu);
      // Checked each turn so close_conn ends this loop within one 50 ms poll.
      if (c->closed) break;
    }
    if (now_ns() - c->last_recv_ns.load() > timeout) break;  // the client went silent
    pollfd p{c->fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    // An interrupted poll is treated like a timeout.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t got = ::recv(c->fd, buf.data(), buf.size(), 0);
    // 0 means the peer closed; an interrupted recv is retried.
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    c->last_recv_ns.store(now_ns());
    reader.feed(buf.data(), static_cast<std::size_t>(got));
    fgwire::Frame f;
    int r;
    bool bad = false;
    // next gives 1 for each whole frame, 0 when more bytes are needed, and a negative value on a
    // malformed stream, which ends the link.
    while ((r = reader.next(f)) == 1) {
      if (!proven) {
        // A front with a key takes a link only when its first frame presents that key; any other
        // link (a client of another process, still reconnecting to a port a stopped front freed)
        // is ended at once and unanswered, so that nothing it is told makes its owner give up.
        if (!presents_key(f)) {
          bad = true;
          break;
        }
        proven = true;
        std::lock_guard<std::mutex> lk(mu);
        unproven.erase(c->id);
        admit(c);
        continue;
      }
      // Heartbeats have already refreshed last_recv_ns by arriving; a Key frame after proof is
      // ignored.
      if (f.type == Msg::Heartbeat || f.type == Msg::Key) continue;
      // Acks are counted per refusal or hold token carried in aux, and waiting refuse_sends or
      // hold_sends calls are woken.
      if (f.type == Msg::RefuseAck) {
        std::lock_guard<std::mutex> lk(ack_mu);
        ++acks[f.aux];
        ack_cv.notify_all();
        continue;
      }
      // The frame is copied into a Request so its body outlives the read buffer. dispatch runs
      // under mu, so requests from all links are handled one at a time.
      Request req;
      req.type = f.type;
      req.request_id = f.request_id;
      req.aux = f.aux;
      req.aux2 = f.aux2;
      if (f.body) req.body.assign(f.body, f.body_size);
      std::lock_guard<std::mutex> lk(mu);
      dispatch(c, req, true);
    }
    if (r < 0) bad = true;
    if (bad) break;
  }
  // The writer is joined before the socket closes, so no write can reach a descriptor number
  // already reused elsewhere.
  close_conn(*c);
  if (c->writer.joinable()) c->writer.join();
  // Once closed, the descriptor number is free for any socket or file of the process: the
  // connection first leaves the list that drop_connections and stop() go through, and the
  // number is closed and forgotten under out_mu, under which every other thread uses it.
  const int fd = c->fd;
  {
    std::lock_guard<std::mutex> lk(mu);
    conns.erase(c->id);
    unproven.erase(c->id);
    std::lock_guard<std::mutex> g(c->out_mu);
    ::close(c->fd);
    c->fd = -1;
  }
  // fd was copied before c->fd became -1; the hook is given a number that is already closed.
  if (auto hook = reader_closed_hook.load()) hook(fd);
  std::lock_guard<std::mutex> lk(mu);
  // The count drops only after the socket is closed, so stop() returns with no link descriptor
  // still open.
  --active_readers;
  conn_cv.notify_all();
}

void SimFront::Impl::schedule(int delay_ms, std::function<void()> fn) {
  schedule_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::move(fn));
}

void SimFront::Impl::schedule_at(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  {
    // Timers due at one instant run in the order they were set (a multimap keeps equal keys so).
    std::lock_guard<std::mutex> lk(timer_mu);
    // timers is a multimap keyed by due time.
    timers.emplace(when, std::move(fn));
  }
  timer_cv.notify_all();
}

// timer_mu is held except while a callback runs, so a callback can itself schedule timers. Each
// pass takes only the earliest timer; after any wake the loop re-checks, since an earlier timer
// may have been added.
void SimFront::Impl::timer_loop() {
  std::unique_lock<std::mutex> lk(timer_mu);
  while (!shutting.load()) {
    if (timers.empty()) {
      timer_cv.wait(lk, [this] { return shutting.load() || !timers.empty(); });
      continue;
    }
    const auto due = timers.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      timer_cv.wait_until(lk, due);
      continue;
    }
    // The callback is moved out before its entry is erased.
    auto fn = std::move(timers.begin()->second);
    timers.erase(timers.begin());
    lk.unlock();
    fn();
    lk.lock();
  }
}

// Steps the markets every tick_ms. When a step runs late, the schedule restarts from now instead
// of firing catch-up ticks back to back. Example: with a 100 ms period and a step that took 350
// ms, the next tick is set to now plus 100 ms.
void SimFront::Impl::ticker_loop() {
  const auto period = std::chrono::milliseconds(opts.tick_ms);
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock<std::mutex> lk(timer_mu);
  while (!shutting.load()) {
    timer_cv.wait_until(lk, next, [this] { return shutting.load(); });
    if (shutting.load()) break;
    next += period;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;
    // timer_mu is released before mu is taken, so this thread never holds both at once.
    lk.unlock();
    {
      std::lock_guard<std::mutex> g(mu);
      // Ticked instruments are those some logged-in market-data link subscribes to, plus any with
      // resting orders, so orders can still fill when nobody subscribes to their instrument.
      std::set<std::string> ids = subscribed_instruments();
      for (const auto& [id, orders] : resting)
        if (!orders.empty()) ids.insert(id);
      // All markets step, then quotes are pushed, then resting orders match, so subscribers
      // receive a price before the fills it causes.
      for (const auto& id : ids) step_market(id);
      push_quotes(ids);
      for (const auto& id : ids) match_resting(id);
    }
    lk.lock();
  }
}

// ------------------------------------------------------------------ output

std::string SimFront::Impl::frame(Msg type, int request_id, bool last, const CThostFtdcRspInfoField* info,
                                  const void* body, std::size_t size, int aux, int aux2) {
  std::string out;
  fgwire::encode(out, type, request_id, last, info, body, size, aux, aux2);
  return out;
}

// When nothing is queued and the writer is idle, the bytes go straight to the socket without
// blocking, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Any unsent rest, or all of
// it when the direct send fails, is queued behind what is already waiting, so byte order holds.
void SimFront::Impl::send(Conn& c, std::string bytes) {
  {
    std::lock_guard<std::mutex> lk(c.out_mu);
    if (c.closed || c.silent) return;
    if (c.out.empty() && !c.writing) {
      // Nothing queued: try to hand the bytes to the socket at once, without waiting for room.
      const ssize_t w = ::send(c.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w == static_cast<ssize_t>(bytes.size())) {
        c.last_send_ns = now_ns();
        return;
      }
      if (w > 0) bytes.erase(0, static_cast<std::size_t>(w));
      // The rest (or all of it) goes to the writer thread, which waits for room.
    }
    // The cap bounds the queued bytes of one link. Example: with 900 bytes queued and a 1000-byte
    // cap, a 200-byte frame drops the link instead of growing the queue.
    if (c.out_bytes + bytes.size() > opts.max_output_bytes) {
      // The client stopped reading: drop it (its reader thread then takes it away).
      c.closed = true;
      c.out.clear();
      c.out_bytes = 0;
      ::shutdown(c.fd, SHUT_RDWR);
    } else {
      c.out_bytes += bytes.size();
      c.out.push_back(std::move(bytes));
    }
  }
  c.out_cv.notify_one();
}

CThostFtdcRspInfoField SimFront::Impl::info(int id, std::string_view msg) {
  CThostFtdcRspInfoField i{};
  i.ErrorID = id;
  ctp_set_text(i.ErrorMsg, msg);
  return i;
}

// Wraps a single record as a one-event batch.
void SimFront::Impl::emit_return(Msg type, const void* rec, std::size_t size) {
  emit_returns({{type, std::string(static_cast<const char*>(rec), size)}});
}

// While capture is set (during inject_fill), events are only collected. Otherwise each event takes
// the next flow sequence number, which travels as the frame's aux so a client can resume after it.
// Only logged-in trade links receive the batch.
void SimFront::Impl::emit_returns(const std::vector<std::pair<Msg, std::string>>& events) {
  if (capture) {
    capture->insert(capture->end(), events.begin(), events.end());
    return;
  }
  keep_state();  // before any number or fill in these returns reaches a client
  // Numbered in order, kept for replay, and sent in one write per session.
  std::string bytes;
  auto flush = [&] {
    if (bytes.empty()) return;
    for (auto& [id, c] : conns)
      if (c->kind == FrontKind::Trade && c->logged_in) send(*c, bytes);
    bytes.clear();
  };
  for (const auto& [type, body] : events) {
    FlowItem item{++flow_seq, type, body};
    fgwire::encode(bytes, type, 0, true, nullptr, body.data(), body.size(), item.seq);
    flow.push_back(std::move(item));
    // drop_after counts down across calls. Example: k=2 with three events: the first two are
    // flushed, the links drop and are logged out, and the third goes only to the flow, where a
    // resume can later fetch it.
    if (drop_after > 0 && --drop_after == 0) {
      // The k-th return reaches the sessions; then they drop, and the rest waits in the topic.
      flush();
      drop_locked(drop_reason, FrontKind::Trade);
    }
  }
  flush();
}

// RESTART replays the whole flow. RESUME replays items after after_seq, with a negative value
// treated as 0. Everything goes to the link in one send.
void SimFront::Impl::replay_flow(Conn& c, int mode, int after_seq) {
  int from;
  switch (mode) {
    case THOST_TERT_RESTART: from = 0; break;
    case THOST_TERT_RESUME: from = std::max(0, after_seq); break;
    default: return;  // QUICK, NONE: only what comes next
  }
  std::string bytes;
  for (const auto& item : flow)
    if (item.seq > from) fgwire::encode(bytes, item.type, 0, true, nullptr, item.body.data(), item.body.size(), item.seq);
  if (!bytes.empty()) send(c, std::move(bytes));
}

// Example with pad_ids: 123 becomes nine spaces followed by "123", twelve characters in all.
// numeric_id skips those spaces when reading the id back.
std::string SimFront::Impl::make_id(long n) const {
  std::string s = std::to_string(n);
  if (pad_ids && s.size() < 12) s.insert(0, 12 - s.size(), ' ');
  return s;
}

// Local wall-clock time as HH:MM:SS; localtime_r avoids the shared buffer of localtime.
std::string SimFront::Impl::now_time() const {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// ------------------------------------------------------------------ market

void SimFront::Impl::init_markets() {
  // One market per instrument, each opened with the front's seed.
  for (const auto& i : w.instruments)
    markets.emplace(std::string(ctp_text(i.InstrumentID)), open_market(w, i, opts.seed));
  // Combinations from their legs, once every leg has its quote.
  for (const auto& i : w.instruments) {
    if (!is_combination(i)) continue;
    const std::string id(ctp_text(i.InstrumentID));
    for (const auto& leg : combination_legs(id)) combinations_of[leg].push_back(id);
    refresh_combination(id);
  }
}

const Market* SimFront::Impl::market(const std::string& id) const {
  auto it = markets.find(id);
  return it == markets.end() ? nullptr : &it->second;
}

Market* SimFront::Impl::market(const std::string& id) {
  auto it = markets.find(id);
  return it == markets.end() ? nullptr : &it->second;
}

// Only two-leg combinations are quoted; a missing market leaves the quote unchanged.
void SimFront::Impl::refresh_combination(const std::string& id) {
  Market* m = market(id);
  const auto legs = combination_legs(id);
  if (!m || legs.size() != 2) return;
  Market* a = market(legs[0]);
  Market* b = market(legs[1]);
  if (!a || !b) return;
  combination_quote(*m, w.instrument(id), *a, *b);
}

void SimFront::Impl::step_market(const std::string& id) {
  Market* m = market(id);
  const CThostFtdcInstrumentField* i = w.instrument(id);
  if (!m || !i) return;
  // A combination is not stepped on its own; it is re-quoted from its legs, and only its step
  // count advances.
  if (is_combination(*i)) {
    refresh_combination(id);
    ++m->steps;
    return;
  }
  step_price(*m, *i);
  auto& d = m->d;
  // A clock-like time: 09:00:00 plus half a second per step.
  const long half_seconds = m->steps;
  const long secs = 9 * 3600 + half_seconds / 2;
  char t[16];
  std::snprintf(t, sizeof t, "%02ld:%02ld:%02ld", (secs / 3600) % 24, (secs / 60) % 60, secs % 60);
  ctp_set_text(d.UpdateTime, t);
  d.UpdateMillisec = (half_seconds % 2) ? 500 : 0;
  // Combinations that use this instrument as a leg are re-quoted from its new price.
  refresh_dependents(id);
}

void SimFront::Impl::refresh_dependents(const std::string& leg) {
  auto it = combinations_of.find(leg);
  if (it == combinations_of.end()) return;
  for (const auto& comb : it->second) refresh_combination(comb);
}

// The union of the subscriptions of logged-in market-data links.
std::set<std::string> SimFront::Impl::subscribed_instruments() const {
  std::set<std::string> ids;
  for (const auto& [cid, c] : conns)
    if (c->kind == FrontKind::Md && c->logged_in) ids.insert(c->subs.begin(), c->subs.end());
  return ids;
}

void SimFront::Impl::push_quote(const std::string& id) { push_quotes(std::set<std::string>{id}); }

// For each logged-in market-data link, quotes for the ids it subscribes to are encoded into one
// buffer; ids without a market are skipped.
void SimFront::Impl::push_quotes(const std::set<std::string>& ids) {
  // One write per subscriber for the whole set.
  for (auto& [cid, c] : conns) {
    if (c->kind != FrontKind::Md || !c->logged_in) continue;
    std::string bytes;
    for (const auto& id : ids) {
      if (!c->subs.count(id)) continue;
      const Market* m = market(id);
      if (m) fgwire::encode(bytes, Msg::MdOnRtnDepthMarketData, 0, true, nullptr, &m->d, sizeof m->d);
    }
    if (!bytes.empty()) send(*c, std::move(bytes));
  }
}

// The last price counts only if the day has traded volume and the price lies within the limits;
// otherwise the previous settlement is used, and an unknown instrument gives 0. Example: Volume 0
// gives PreSettlementPrice.
double SimFront::Impl::mark_price(const std::string& id) const {
  auto it = markets.find(id);
  if (it == markets.end()) return 0;
  const auto& d = it->second.d;
  if (d.Volume > 0 && d.LastPrice >= d.LowerLimitPrice && d.LastPrice <= d.UpperLimitPrice) return d.LastPrice;
  return d.PreSettlementPrice;
}

// ------------------------------------------------------------------ public interface

void SimFront::start() { impl_->start(); }
void SimFront::stop() { impl_->stop(); }
// Reflects listening, which start() sets and stop() clears.
bool SimFront::running() const { return impl_->listening.load(); }
int SimFront::trade_port() const { return impl_->trade_port.load(); }
int SimFront::md_port() const { return impl_->md_port.load(); }
// Uses the configured host text and the port bound, or 0 before any start.
std::string SimFront::trade_address() const {
  return "tcp://" + impl_->opts.host + ":" + std::to_string(trade_port());
}
std::string SimFront::md_address() const { return "tcp://" + impl_->opts.host + ":" + std::to_string(md_port()); }

namespace {

// Accepts only trader requests and the market-data login, subscribe and unsubscribe; any other
// name throws, answers and returns included.
Msg kind_of(const std::string& name) {
  const Msg m = fgwire::msg_by_name(name);
  if (fgwire::is_trader_request(m) || m == Msg::MdReqUserLogin || m == Msg::SubscribeMarketData ||
      m == Msg::UnSubscribeMarketData)
    return m;
  throw std::invalid_argument("unknown request kind: " + name);
}

}  // namespace

// Normal mode or a count of 0 clears the script for that request kind; anything else replaces it.
void SimFront::script(const std::string& kind, const Script& s) {
  const Msg m = kind_of(kind);
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (s.mode == AnswerMode::Normal || s.count == 0)
    impl_->scripts.erase(m);
  else
    impl_->scripts[m] = s;
}

namespace {

// A record of the answer kind with these members, to check a canned answer when it is given.
template <class R>
void check_canned(const std::vector<CannedRecord>& records) {
  for (const CannedRecord& cr : records) {
    R rec{};
    for (const auto& [name, value] : cr) {
      std::string err;
      if (!ctp_set(&rec, R::record_info(), name, value, &err))
        throw std::invalid_argument("canned answer: " + name + ": " + err);
    }
  }
}

}  // namespace

// Only these six query kinds take canned answers. Records are checked before the count, so even a
// clearing call with count 0 or below validates them.
void SimFront::answer_with(const std::string& kind, std::vector<CannedRecord> records, int count) {
  const Msg m = kind_of(kind);
  switch (m) {
    case Msg::ReqQryInstrumentMarginRate: check_canned<CThostFtdcInstrumentMarginRateField>(records); break;
    case Msg::ReqQryInstrumentCommissionRate: check_canned<CThostFtdcInstrumentCommissionRateField>(records); break;
    case Msg::ReqQryOptionInstrTradeCost: check_canned<CThostFtdcOptionInstrTradeCostField>(records); break;
    case Msg::ReqQryOptionInstrCommRate: check_canned<CThostFtdcOptionInstrCommRateField>(records); break;
    case Msg::ReqQryDepthMarketData: check_canned<CThostFtdcDepthMarketDataField>(records); break;
    case Msg::ReqQryOrder: check_canned<CThostFtdcOrderField>(records); break;
    default: throw std::invalid_argument("answer_with does not serve " + kind);
  }
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (count <= 0) {
    impl_->canned.erase(m);
    return;
  }
  impl_->canned[m] = Impl::Canned{std::move(records), count};
}

// Clears scripts and canned answers together.
void SimFront::clear_scripts() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->scripts.clear();
  impl_->canned.clear();
}

// The refusal goes to every connected link of the chosen front, logged in or not. If no link is
// connected it is queued and admit() delivers it to the next matching link. The result is the
// number of acks that arrived within timeout_ms, fewer than were sent on a timeout; with nothing
// sent the wait ends at once and returns 0.
int SimFront::refuse_sends(const std::string& kind, int code, int count, FrontKind front, int timeout_ms) {
  if (code != -2 && code != -3) throw std::invalid_argument("refusal code must be -2 or -3");
  const Msg m = kind.empty() ? Msg::None : kind_of(kind);
  fgwire::RefuseBody body;
  body.kind = static_cast<std::uint16_t>(m);
  body.code = static_cast<std::int16_t>(code);
  body.count = count;
  int sent = 0;
  {
    std::lock_guard<std::mutex> lk(impl_->ack_mu);
    body.token = impl_->next_token++;
  }
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& [id, c] : impl_->conns) {
      if (!front_matches(front, c->kind)) continue;
      impl_->send(*c, Impl::frame(Msg::Refuse, 0, true, nullptr, &body, sizeof body));
      ++sent;
    }
    if (sent == 0) impl_->pending_refusals.push_back(Impl::PendingRefusal{front, body});
  }
  std::unique_lock<std::mutex> lk(impl_->ack_mu);
  // operator[] creates the token's count at 0 if no ack has come yet.
  impl_->ack_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return impl_->acks[body.token] >= sent; });
  return impl_->acks[body.token];
}

// Works like refuse_sends, except that when no link is connected nothing is queued and the result
// is 0.
int SimFront::hold_sends(const std::string& kind, int delay_ms, int count, FrontKind front, int timeout_ms) {
  if (delay_ms <= 0 || count <= 0) throw std::invalid_argument("hold_sends needs a positive delay and count");
  const Msg m = kind.empty() ? Msg::None : kind_of(kind);
  fgwire::HoldBody body;
  body.kind = static_cast<std::uint16_t>(m);
  body.count = count;
  body.delay_ms = delay_ms;
  {
    std::lock_guard<std::mutex> lk(impl_->ack_mu);
    body.token = impl_->next_token++;
  }
  int sent = 0;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& [id, c] : impl_->conns) {
      if (!front_matches(front, c->kind)) continue;
      impl_->send(*c, Impl::frame(Msg::Hold, 0, true, nullptr, &body, sizeof body));
      ++sent;
    }
  }
  std::unique_lock<std::mutex> lk(impl_->ack_mu);
  impl_->ack_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return impl_->acks[body.token] >= sent; });
  return impl_->acks[body.token];
}

int SimFront::drop_connections(int reason, FrontKind front) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->drop_locked(reason, front);
}

// Caller holds mu. Each matching link is logged out, then treated by reason: a read failure closes
// it, a heartbeat timeout makes it silent, a bad message sends 4 bytes of 0xff followed by 16 zero
// bytes, and any other reason sends a Drop frame carrying the reason. Returns the count of links
// treated; they leave conns only when their readers end.
int SimFront::Impl::drop_locked(int reason, FrontKind front) {
  int n = 0;
  for (auto& [id, c] : conns) {
    if (!front_matches(front, c->kind)) continue;
    ++n;
    c->logged_in = false;
    if (reason == fgwire::kReadFailure) {
      close_conn(*c);
    } else if (reason == fgwire::kHeartbeatTimeout) {
      std::lock_guard<std::mutex> g(c->out_mu);
      c->silent = true;
      c->out.clear();
      c->out_bytes = 0;
    } else if (reason == fgwire::kBadMessage) {
      // A frame that announces a length no frame may have.
      std::string junk(4, '\xff');
      junk += std::string(16, '\0');
      send(*c, junk);
    } else {
      send(*c, frame(Msg::Drop, 0, true, nullptr, nullptr, 0, reason));
    }
  }
  return n;
}

void SimFront::set_pad_ids(bool on) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Read by make_id for every new id from now on.
  impl_->pad_ids = on;
}

void SimFront::set_trade_type(char trade_type) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // The cast keeps a character of 0x80 or above non-negative, since -1 means none forced.
  impl_->forced_trade_type = static_cast<unsigned char>(trade_type);
}

void SimFront::clear_trade_type() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->forced_trade_type = -1;
}

void SimFront::set_trade_before_order(bool on) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->trade_before_order = on;
}

void SimFront::overcount_lots(const std::string& instrument_id, int extra, int count) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Replaces any overcount set before.
  impl_->overcount = Impl::Overcount{instrument_id, extra, count};
}

// Books a day limit order under external_session, returning its sysid, or an empty text for an
// unknown instrument or, at price 0 or below, a missing market.
std::string SimFront::inject_external_order(const ExternalOrder& order) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto& w = impl_->w;
  const CThostFtdcInstrumentField* inst = w.instrument(order.instrument_id);
  if (!inst) return "";
  CThostFtdcInputOrderField in{};
  ctp_set_text(in.BrokerID, w.broker_id);
  ctp_set_text(in.InvestorID, w.investor_id);
  ctp_set_text(in.UserID, w.investor_id);
  ctp_set_text(in.InstrumentID, order.instrument_id);
  ctp_set_text(in.ExchangeID, ctp_text(inst->ExchangeID));
  ctp_set_text(in.OrderRef, std::to_string(impl_->next_local));
  in.Direction = order.direction;
  in.CombOffsetFlag[0] = order.offset;
  in.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
  in.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
  in.LimitPrice = order.price;
  // A buy takes the ask when any ask volume exists, else the last price; a sell takes the bid the
  // same way.
  if (in.LimitPrice <= 0) {
    // At the current touch.
    const Market* m = impl_->market(order.instrument_id);
    if (!m) return "";
    const auto& d = m->d;
    const bool buy = order.direction == THOST_FTDC_D_Buy;
    in.LimitPrice = buy ? (d.AskVolume1 ? d.AskPrice1 : d.LastPrice) : (d.BidVolume1 ? d.BidPrice1 : d.LastPrice);
  }
  in.VolumeTotalOriginal = order.volume;
  in.TimeCondition = THOST_FTDC_TC_GFD;
  in.VolumeCondition = THOST_FTDC_VC_AV;
  in.MinVolume = 1;
  in.ContingentCondition = THOST_FTDC_CC_Immediately;
  in.ForceCloseReason = THOST_FTDC_FCC_NotForceClose;
  std::string sysid;
  // There is no client link to answer; sysid stays empty unless order_insert fills it.
  impl_->order_insert(nullptr, in, 0, impl_->external_session, &order, &sysid);
  return sysid;
}

// Books one order whose listed fills become one trade each, at their own prices. Every fill is
// checked before any state changes: an unknown instrument, an empty list, a volume below 1, or a
// missing market for an unpriced fill returns an empty text.
std::string SimFront::inject_fill(const InjectedFill& fill) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto& w = impl_->w;
  const CThostFtdcInstrumentField* inst = w.instrument(fill.instrument_id);
  if (!inst || fill.fills.empty()) return "";
  int volume = 0;
  std::vector<std::pair<int, double>> fills = fill.fills;
  for (auto& [v, p] : fills) {
    if (v < 1) return "";
    volume += v;
    if (p <= 0) {
      // At the last price (for a combination, the spread of its legs' last prices).
      const auto legs = combination_legs(fill.instrument_id);
      if (legs.size() == 2) {
        const Market* a = impl_->market(legs[0]);
        const Market* b = impl_->market(legs[1]);
        if (!a || !b) return "";
        // Example: leg prices 5230 and 5180 give a spread of 50.
        p = a->d.LastPrice - b->d.LastPrice;
      } else {
        const Market* m = impl_->market(fill.instrument_id);
        if (!m) return "";
        p = m->d.LastPrice;
      }
    }
  }
  ExternalOrder o;
  o.instrument_id = fill.instrument_id;
  o.direction = fill.direction;
  o.offset = fill.offset;
  // The order's limit price is the first fill's price.
  o.price = fills.front().second;
  o.volume = volume;
  o.fill = false;  // filled below, one trade per listed volume
  CThostFtdcInputOrderField in{};
  ctp_set_text(in.BrokerID, w.broker_id);
  ctp_set_text(in.InvestorID, w.investor_id);
  ctp_set_text(in.UserID, w.investor_id);
  ctp_set_text(in.InstrumentID, fill.instrument_id);
  ctp_set_text(in.ExchangeID, ctp_text(inst->ExchangeID));
  ctp_set_text(in.OrderRef, std::to_string(impl_->next_local));
  in.Direction = fill.direction;
  in.CombOffsetFlag[0] = fill.offset;
  in.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
  in.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
  in.LimitPrice = o.price;
  in.VolumeTotalOriginal = volume;
  in.TimeCondition = THOST_FTDC_TC_GFD;
  in.VolumeCondition = THOST_FTDC_VC_AV;
  in.MinVolume = 1;
  in.ContingentCondition = THOST_FTDC_CC_Immediately;
  in.ForceCloseReason = THOST_FTDC_FCC_NotForceClose;

  // capture collects every return from the insert and the fills so they go out together below. The
  // forced trade type applies to this call only and is restored on both the normal and the
  // exception path.
  std::vector<std::pair<Msg, std::string>> events;
  impl_->capture = &events;
  const int forced = impl_->forced_trade_type;
  if (fill.trade_type >= 0) impl_->forced_trade_type = fill.trade_type;
  std::string sysid;
  try {
    impl_->order_insert(nullptr, in, 0, impl_->external_session, &o, &sysid);
    if (!sysid.empty()) {
      // at throws if the new order was not indexed by its sysid.
      const std::size_t index = impl_->order_by_sysid.at({std::string(ctp_text(inst->ExchangeID)), sysid});
      // Resting with nothing traded: no quote may match it while the listed fills are booked.
      auto& rest = impl_->resting[fill.instrument_id];
      // Removed from the resting list so no tick or quote can fill it.
      rest.erase(std::remove(rest.begin(), rest.end(), index), rest.end());
      for (const auto& [v, p] : fills) {
        // When book_fill refuses a fill, the rest of the order is cancelled. The sysid is cleared
        // only when nothing traded, so an empty result means no fill was booked.
        if (impl_->book_fill(index, p, v, events)) continue;
        // The lots cannot cover it: the rest of the order is cancelled.
        auto& x = w.orders[index];
        x.OrderStatus = THOST_FTDC_OST_Canceled;
        ctp_set_text(x.StatusMsg, "已撤单");
        events.emplace_back(fgwire::Msg::OnRtnOrder,
                            std::string(reinterpret_cast<const char*>(&x), sizeof x));
        if (x.VolumeTraded == 0) sysid.clear();
        break;
      }
    }
  } catch (...) {
    impl_->capture = nullptr;
    impl_->forced_trade_type = forced;
    throw;
  }
  impl_->capture = nullptr;
  impl_->forced_trade_type = forced;
  // Order returns are moved to withheld, and trades go out now in their order (stable_partition
  // keeps each group's order), so a client sees trades before their orders until
  // release_order_returns.
  if (fill.withhold_orders) {
    auto orders = std::stable_partition(events.begin(), events.end(),
                                        [](const auto& e) { return e.first != Msg::OnRtnOrder; });
    impl_->withheld.insert(impl_->withheld.end(), orders, events.end());
    events.erase(orders, events.end());
  }
  impl_->emit_returns(events);
  return sysid;
}

// The swap empties withheld before emitting, in the order held; returns how many were released.
int SimFront::release_order_returns() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<std::pair<Msg, std::string>> held;
  held.swap(impl_->withheld);
  impl_->emit_returns(held);
  return static_cast<int>(held.size());
}

void SimFront::drop_after_returns(int k, int reason) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // A k of 0 or below turns the drop off.
  impl_->drop_after = k > 0 ? k : 0;
  impl_->drop_reason = reason;
}

// Sent straight to logged-in trade links, not put into the flow, so a resume does not replay it;
// throws if the text does not fit FieldContent.
void SimFront::push_trading_notice(const std::string& text) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  CThostFtdcTradingNoticeInfoField n{};
  ctp_set_text(n.BrokerID, impl_->w.broker_id);
  ctp_set_text(n.InvestorID, impl_->w.investor_id);
  ctp_set_text(n.SendTime, impl_->now_time());
  if (!ctp_set_text(n.FieldContent, text)) throw std::invalid_argument("notice text too long");
  const std::string bytes = Impl::frame(Msg::OnRtnTradingNotice, 0, true, nullptr, &n, sizeof n);
  for (auto& [id, c] : impl_->conns)
    if (c->kind == FrontKind::Trade && c->logged_in) impl_->send(*c, bytes);
}

// Sends a frame built from named members over a zeroed record, to logged-in links of the matching
// front; nothing is added to the flow or booked. The range bounds are exclusive. The buffer of
// 64-bit words is rounded up for alignment: a size of 13 takes 2 words, of which 13 bytes are
// sent. Returns the number of links sent to.
int SimFront::inject_frame(const std::string& kind, const CannedRecord& members, int request_id) {
  const Msg m = fgwire::msg_by_name(kind);
  const auto code = static_cast<std::uint16_t>(m);
  const bool trade_answer = code > static_cast<std::uint16_t>(Msg::TraderAnswersBegin) &&
                            code < static_cast<std::uint16_t>(Msg::TraderAnswersEnd);
  const bool trade_return = code > static_cast<std::uint16_t>(Msg::TraderReturnsBegin) &&
                            code < static_cast<std::uint16_t>(Msg::TraderReturnsEnd);
  const bool depth = m == Msg::MdOnRtnDepthMarketData;
  const CtpRecordInfo* info = fgwire::msg_record(m);
  if (!(trade_answer || trade_return || depth) || !info)
    throw std::invalid_argument("inject_frame does not serve " + kind);
  std::vector<std::uint64_t> body((info->size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  for (const auto& [name, value] : members) {
    std::string err;
    if (!ctp_set(body.data(), *info, name, value, &err))
      throw std::invalid_argument("inject_frame: " + name + ": " + err);
  }
  const FrontKind front = depth ? FrontKind::Md : FrontKind::Trade;
  const std::string bytes = Impl::frame(m, request_id, true, nullptr, body.data(), info->size);
  std::lock_guard<std::mutex> lk(impl_->mu);
  int sent = 0;
  for (auto& [id, c] : impl_->conns)
    if (c->kind == front && c->logged_in) {
      impl_->send(*c, bytes);
      ++sent;
    }
  return sent;
}

// kind_of throws for names that are not requests.
int SimFront::received(const std::string& kind) const {
  const Msg m = kind_of(kind);
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->counts.find(m);
  return it == impl_->counts.end() ? 0 : it->second;
}

void SimFront::reset_counts() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->counts.clear();
  impl_->last_bodies.clear();
}

// info comes from msg_record; body stays empty if no request of that kind has been received since
// the last reset.
SimFront::ReceivedRequest SimFront::last_request(const std::string& kind) const {
  const Msg m = kind_of(kind);
  ReceivedRequest out;
  out.info = fgwire::msg_record(m);
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->last_bodies.find(m);
  if (it != impl_->last_bodies.end()) out.body = it->second;
  return out;
}

// Replaces the whole quote, re-quotes dependent combinations, pushes this one id, then matches its
// resting orders; an unknown instrument throws.
void SimFront::push_depth(const CThostFtdcDepthMarketDataField& d) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const std::string id(ctp_text(d.InstrumentID));
  Market* m = impl_->market(id);
  if (!m) throw std::invalid_argument("unknown instrument: " + id);
  m->d = d;
  impl_->refresh_dependents(id);
  impl_->push_quote(id);
  impl_->match_resting(id);
}

// The ticker's sequence, driven by the caller; mu is held across all the steps.
void SimFront::tick(int steps) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (int s = 0; s < steps; ++s) {
    std::set<std::string> ids = impl_->subscribed_instruments();
    for (const auto& [id, orders] : impl_->resting)
      if (!orders.empty()) ids.insert(id);
    for (const auto& id : ids) impl_->step_market(id);
    impl_->push_quotes(ids);
    for (const auto& id : ids) impl_->match_resting(id);
  }
}

// An unknown instrument gives a zeroed record.
CThostFtdcDepthMarketDataField SimFront::quote(const std::string& instrument_id) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->markets.find(instrument_id);
  return it == impl_->markets.end() ? CThostFtdcDepthMarketDataField{} : it->second.d;
}

int SimFront::connection_count(FrontKind front) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  int n = 0;
  for (const auto& [id, c] : impl_->conns)
    if (front_matches(front, c->kind)) ++n;
  return n;
}

int SimFront::logged_in_count(FrontKind front) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  int n = 0;
  for (const auto& [id, c] : impl_->conns)
    if (front_matches(front, c->kind) && c->logged_in) ++n;
  return n;
}

// Polls every 5 ms; the final check after the deadline means a timeout of 0 still checks once.
bool SimFront::wait_connections(FrontKind front, int n, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (connection_count(front) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return connection_count(front) >= n;
}

bool SimFront::wait_logged_in(FrontKind front, int n, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (logged_in_count(front) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return logged_in_count(front) >= n;
}

// Returns a copy of the world taken under mu.
SimWorld SimFront::world() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->w;
}

}  // namespace fgsim
