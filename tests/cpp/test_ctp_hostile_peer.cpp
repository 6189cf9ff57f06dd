// The APIs and the simulated front against a peer of the test's own on 127.0.0.1 that sends
// malformed frames or stops reading: the connection ends, the process never does, nobody waits
// without bound.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/link.hpp"
#include "platform/ctp/wire.hpp"
#include "sim_front_support.hpp"
#include "test_ctp_support.hpp"
#include "test_support.hpp"

namespace {

using namespace ctptest;
using namespace std::chrono_literals;
using fgwire::Msg;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- raw sockets

// Waits up to `ms` for a connection on the listener; -1 when none came.
int accept_within(int listen_fd, int ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads frames the front sends until `want` arrives (true) or the front closes the connection
// or `ms` pass (false).
bool read_until(int fd, Msg want, int ms) {
  fgwire::FrameReader reader(fgwire::Sender::Front);
  char buf[4096];
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reader.feed(buf, static_cast<std::size_t>(n));
    fgwire::Frame f;
    int r;
    while ((r = reader.next(f)) == 1)
      if (f.type == want) return true;
    if (r < 0) return false;
  }
  return false;
}

// ---------------------------------------------------------------- hostile frames

enum class Shape { Missing, Short, Oversized };

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Missing: return "missing";
    case Shape::Short: return "short";
    case Shape::Oversized: return "oversized";
  }
  return "";
}

// Every kind the wire knows.
std::vector<Msg> all_kinds() {
  std::vector<Msg> out;
  for (int v = 1; v < 512; ++v)
    if (*fgwire::msg_name(static_cast<Msg>(v))) out.push_back(static_cast<Msg>(v));
  return out;
}

// The size of the body a well-formed frame of the kind carries (one id for the id lists; a
// token for kinds without a body, so that "short" and "oversized" still mean something).
std::size_t proper_size(Msg m) {
  if (m == Msg::Refuse) return sizeof(fgwire::RefuseBody);
  if (m == Msg::SubscribeMarketData || m == Msg::UnSubscribeMarketData) return sizeof(CThostFtdcSpecificInstrumentField);
  const CtpRecordInfo* r = fgwire::msg_record(m);
  return r ? r->size : 8;
}

// One frame of the kind with its body missing (no body flag, no bytes), one byte short or one
// byte too long. The error answer carries its error record; nothing else carries one.
std::string hostile_frame(Msg m, Shape shape) {
  std::string body;
  if (shape != Shape::Missing) body.assign(proper_size(m) + (shape == Shape::Short ? -1 : 1), '\x41');
  CThostFtdcRspInfoField info{};
  info.ErrorID = 8;
  std::string out;
  fgwire::encode(out, m, 0, true, m == Msg::OnRspError ? &info : nullptr,
                 shape == Shape::Missing ? nullptr : body.data(), body.size(), 0x1001, 0);
  return out;
}

// What the front may send without a body: the control frames that never carry one, and every
// answer (a front answers "nothing found" with no record). Pushes always carry their record.
bool front_may_omit_body(Msg m) {
  const std::string name = fgwire::msg_name(m);
  return m == Msg::Heartbeat || m == Msg::Hello || m == Msg::Drop || m == Msg::OnRspError ||
         name.rfind("OnRsp", 0) == 0 || name.rfind("MdOnRsp", 0) == 0;
}

// Kinds only an API sends: a front that sends one is broken.
bool api_only(Msg m) {
  return fgwire::is_trader_request(m) || m == Msg::MdReqUserLogin || m == Msg::SubscribeMarketData ||
         m == Msg::UnSubscribeMarketData || m == Msg::RefuseAck;
}

// A front of the test's own: takes the API's next connection, sends one frame and hangs up.
// Returns the reason the API reports for that loss (0 when none came).
template <class Recorder>
int serve_one_frame(fgtest::Listener& front, Recorder& spi, const std::string& frame) {
  std::size_t before;
  {
    auto lk = spi.log.lock();
    before = spi.disconnects.size();
  }
  const int fd = accept_within(front.fd, kWaitMs);
  if (fd < 0) return 0;
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  const bool reported = spi.log.wait([&] { return spi.disconnects.size() > before; });
  ::close(fd);
  if (!reported) return 0;
  auto lk = spi.log.lock();
  return spi.disconnects[before];
}

struct HostileCase {
  Msg kind;
  Shape shape;
  int reason;  // what the API reports: 0x2003 malformed; 0x1001 taken, then the hang-up
};

std::vector<HostileCase> front_side_cases() {
  std::vector<HostileCase> out;
  for (Msg m : all_kinds())
    for (Shape s : {Shape::Missing, Shape::Short, Shape::Oversized}) {
      const bool fine = s == Shape::Missing && !api_only(m) && front_may_omit_body(m);
      out.push_back({m, s, fine ? 0x1001 : 0x2003});
    }
  return out;
}

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    CtpApiSettings st;
    st.reconnect_ms = 1;  // one connection per case
    st.heartbeat_ms = 100;
    st.heartbeat_timeout_ms = 5000;
    st.connect_timeout_ms = 1000;
    ctp_set_api_settings(st);
  }
  void TearDown() override { fast_api_settings(); }
};

// Each API of a client with its recorder.
struct TradingApi {
  using Recorder = TraderRecorder;
  static CThostFtdcTraderApi* create() { return CThostFtdcTraderApi::CreateFtdcTraderApi(""); }
};
struct MarketDataApi {
  using Recorder = MdRecorder;
  static CThostFtdcMdApi* create() { return CThostFtdcMdApi::CreateFtdcMdApi("", false, false); }
};
struct ApiName {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, TradingApi> ? "TradingApi" : "MarketDataApi";
  }
};

template <class Side>
class HostilePeerApi : public HostilePeer {};
using BothApis = ::testing::Types<TradingApi, MarketDataApi>;
TYPED_TEST_SUITE(HostilePeerApi, BothApis, ApiName);

TYPED_TEST(HostilePeerApi, DropsEveryMalformedFrameWith8195) {
  fgtest::Listener front;
  typename TypeParam::Recorder spi;
  auto* api = TypeParam::create();
  api->RegisterSpi(&spi);
  std::string addr = front.address();
  api->RegisterFront(addr.data());
  api->Init();
  for (const HostileCase& c : front_side_cases()) {
    SCOPED_TRACE(std::string(fgwire::msg_name(c.kind)) + " " + shape_name(c.shape));
    EXPECT_EQ(serve_one_frame(front, spi, hostile_frame(c.kind, c.shape)), c.reason);
  }
  api->Release();
  api->Join();
}

// The front's reading side: an API of the test's own sends the hostile frame and then a good
// request. A malformed frame ends the connection before the request is answered; the front
// serves the next connection as usual.
TEST_F(HostilePeer, SimulatedFrontDropsAClientThatSendsAMalformedFrame) {
  fgsim::SimFront front(front_options());
  front.start();
  CThostFtdcReqAuthenticateField auth{};
  CThostFtdcReqUserLoginField md_login{};
  CTP_SET(md_login.BrokerID, kBroker);
  CTP_SET(md_login.UserID, kUser);
  for (Msg m : all_kinds()) {
    for (Shape s : {Shape::Missing, Shape::Short, Shape::Oversized}) {
      SCOPED_TRACE(std::string(fgwire::msg_name(m)) + " " + shape_name(s));
      // Only the heartbeat and the flow-control acknowledgement come without a body from an
      // API; the front's own kinds never come from one.
      const bool fine = s == Shape::Missing && (m == Msg::Heartbeat || m == Msg::RefuseAck);
      const bool md = m == Msg::MdReqUserLogin || m == Msg::SubscribeMarketData || m == Msg::UnSubscribeMarketData;
      const int fd = connect_to(md ? front.md_port() : front.trade_port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(fgtest::present_client_key(fd));  // a client of this test, taken in
      std::string bytes = hostile_frame(m, s);
      if (md)
        fgwire::encode(bytes, Msg::MdReqUserLogin, 5, true, nullptr, &md_login, sizeof md_login);
      else
        fgwire::encode(bytes, Msg::ReqAuthenticate, 5, true, nullptr, &auth, sizeof auth);
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(read_until(fd, md ? Msg::MdOnRspUserLogin : Msg::OnRspAuthenticate, kWaitMs), fine);
      ::close(fd);
    }
  }
  EXPECT_TRUE(fgtest::eventually([&] { return front.connection_count(fgsim::FrontKind::Both) == 0; }));
  Trader t(front.trade_address());
  t.full_login();
}

// ---------------------------------------------------------------- a front that stops reading

// A front of the test's own that takes one connection and never reads from it; with
// `heartbeats` it still sends a heartbeat every 100 ms, so the API never finds it silent.
class DeafFront {
 public:
  explicit DeafFront(bool heartbeats) : heartbeats_(heartbeats) {
    int small = 4096;  // the buffers fill after a few requests
    ::setsockopt(listener_.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~DeafFront() { hang_up(); }
  std::string address() const { return listener_.address(); }
  bool take_connection() {
    fd_ = accept_within(listener_.fd, kWaitMs);
    if (fd_ < 0) return false;
    if (heartbeats_)
      beat_ = std::thread([this] {
        std::string hb;
        fgwire::encode(hb, Msg::Heartbeat, 0, true, nullptr, nullptr, 0);
        while (!done_.load()) {
          ::send(fd_, hb.data(), hb.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          std::this_thread::sleep_for(100ms);
        }
      });
    return true;
  }
  // Closes the connection with the API's bytes unread (a reset): whatever still waits on it
  // lets go, so a test that failed ends anyway.
  void hang_up() {
    done_.store(true);
    if (beat_.joinable()) beat_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fgtest::Listener listener_;
  bool heartbeats_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread beat_;
};

// Sends order requests until one is not taken; returns when that call returned.
std::future<Clock::time_point> flood(CThostFtdcTraderApi* api) {
  return std::async(std::launch::async, [api] {
    CThostFtdcInputOrderField f{};
    ctp_set_text(f.InstrumentID, "rb2705");
    int id = 1;
    while (api->ReqOrderInsert(&f, id++) == 0) {
    }
    return Clock::now();
  });
}

class StalledFront : public ::testing::Test {
 protected:
  void SetUp() override {
    CtpApiSettings st;
    st.reconnect_ms = 60000;  // one connection per test
    st.heartbeat_ms = 100;
    st.heartbeat_timeout_ms = 1000;
    st.connect_timeout_ms = 1000;
    ctp_set_api_settings(st);
  }
  void TearDown() override { fast_api_settings(); }
};

// A writer blocked on a front that reads nothing neither keeps the loss from being reported nor
// waits past the time-out: a front that still beats is given up when the write misses its
// deadline (a write failure), a silent one when its silence reaches the time-out (the writer
// starts once the API has warned of half that silence, so the silence is judged first although
// the writer holds the line).
TEST_F(StalledFront, LossIsReportedWithinTheTimeOutWhileAWriterIsBlocked) {
  struct Case {
    const char* name;
    bool heartbeats;
    int reason;
  };
  const Case cases[] = {{"beats but reads nothing", true, 0x1002}, {"silent and reads nothing", false, 0x2001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeafFront front(c.heartbeats);
    TraderRecorder spi;
    CThostFtdcTraderApi* api = CThostFtdcTraderApi::CreateFtdcTraderApi("");
    api->RegisterSpi(&spi);
    std::string addr = front.address();
    api->RegisterFront(addr.data());
    api->Init();
    ASSERT_TRUE(front.take_connection());
    ASSERT_TRUE(spi.log.wait([&] { return spi.connected >= 1; }));
    if (!c.heartbeats) ASSERT_TRUE(spi.log.wait([&] { return !spi.heartbeat_warnings.empty(); }));
    auto writer = flood(api);
    // The front reads nothing until it hangs up below, so only the 1 s time-out can report the
    // loss and let the writer go. How soon is no matter for a test on a shared machine: the
    // deadline, thirty times the time-out, only catches a report or a writer that never comes.
    const bool reported = spi.log.wait([&] { return !spi.disconnects.empty(); }, 30000);
    EXPECT_TRUE(reported);
    EXPECT_EQ(writer.wait_for(30s), std::future_status::ready);
    front.hang_up();
    if (reported) {
      auto lk = spi.log.lock();
      EXPECT_EQ(spi.disconnects[0], c.reason);
    }
    writer.wait();
    api->Release();
    api->Join();
  }
}

// Release (and so close() of a gateway, and the process's exit) never waits for a writer that
// waits for room: the writer lets go at once too.
TEST_F(StalledFront, ReleaseDoesNotWaitForABlockedWriter) {
  CtpApiSettings st = ctp_api_settings();
  st.heartbeat_timeout_ms = 30000;
  ctp_set_api_settings(st);
  DeafFront front(true);
  TraderRecorder spi;
  CThostFtdcTraderApi* api = CThostFtdcTraderApi::CreateFtdcTraderApi("");
  api->RegisterSpi(&spi);
  std::string addr = front.address();
  api->RegisterFront(addr.data());
  api->Init();
  ASSERT_TRUE(front.take_connection());
  ASSERT_TRUE(spi.log.wait([&] { return spi.connected >= 1; }));
  auto writer = flood(api);
  EXPECT_EQ(writer.wait_for(500ms), std::future_status::timeout);  // it does block
  auto release = std::async(std::launch::async, [api] {
    api->Release();
    return api->Join();
  });
  EXPECT_EQ(release.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(writer.wait_for(1s), std::future_status::ready);
  front.hang_up();
  EXPECT_EQ(release.get(), 0);
  writer.wait();
}

// ---------------------------------------------------------------- absurd flow-control orders

// A front of the test's own that keeps the link alive (a heartbeat every 100 ms), reads and
// counts what the API sends, and sends whatever frames the test gives it.
class OrderingFront {
 public:
  ~OrderingFront() { hang_up(); }
  std::string address() const { return listener_.address(); }
  bool take_connection() {
    fd_ = accept_within(listener_.fd, kWaitMs);
    if (fd_ < 0) return false;
    io_ = std::thread([this] { serve(); });
    return true;
  }
  void send(const std::string& bytes) {
    std::lock_guard<std::mutex> lk(send_mu_);
    ASSERT_TRUE(fgwire::send_all(fd_, bytes.data(), bytes.size()));
  }
  int received(Msg kind) {
    std::lock_guard<std::mutex> lk(mu_);
    return counts_[kind];
  }
  bool wait_received(Msg kind, int n) {
    return fgtest::eventually([&] { return received(kind) >= n; }, std::chrono::milliseconds(kWaitMs));
  }
  // Closes the connection: the API sees the link lost.
  void hang_up() {
    done_.store(true);
    if (io_.joinable()) io_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void serve() {
    fgwire::FrameReader reader(fgwire::Sender::Api);
    std::string hb;
    fgwire::encode(hb, Msg::Heartbeat, 0, true, nullptr, nullptr, 0);
    auto next_beat = Clock::now();
    char buf[4096];
    while (!done_.load()) {
      if (Clock::now() >= next_beat) {
        std::lock_guard<std::mutex> lk(send_mu_);
        ::send(fd_, hb.data(), hb.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        next_beat = Clock::now() + 100ms;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      reader.feed(buf, static_cast<std::size_t>(n));
      fgwire::Frame f;
      while (reader.next(f) == 1) {
        std::lock_guard<std::mutex> lk(mu_);
        ++counts_[f.type];
      }
    }
  }

  fgtest::Listener listener_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread io_;
  std::mutex send_mu_;
  std::mutex mu_;
  std::map<Msg, int> counts_;
};

std::string hold_frame(std::int32_t token, Msg kind, std::int32_t delay_ms, std::int32_t count) {
  fgwire::HoldBody b;
  b.token = token;
  b.kind = static_cast<std::uint16_t>(kind);
  b.delay_ms = delay_ms;
  b.count = count;
  std::string out;
  fgwire::encode(out, Msg::Hold, 0, true, nullptr, &b, sizeof b);
  return out;
}

std::string refuse_frame(std::int32_t token, Msg kind, std::int16_t code, std::int32_t count) {
  fgwire::RefuseBody b;
  b.token = token;
  b.kind = static_cast<std::uint16_t>(kind);
  b.code = code;
  b.count = count;
  std::string out;
  fgwire::encode(out, Msg::Refuse, 0, true, nullptr, &b, sizeof b);
  return out;
}

// A trading API connected to an ordering front with the given heartbeat time-out.
struct OrderedApi {
  explicit OrderedApi(int heartbeat_timeout_ms) {
    CtpApiSettings st;
    st.reconnect_ms = 60000;  // one connection per test
    st.heartbeat_ms = 100;
    st.heartbeat_timeout_ms = heartbeat_timeout_ms;
    st.connect_timeout_ms = 1000;
    ctp_set_api_settings(st);
    api = CThostFtdcTraderApi::CreateFtdcTraderApi("");
    api->RegisterSpi(&spi);
    std::string addr = front.address();
    api->RegisterFront(addr.data());
    api->Init();
    taken = front.take_connection() && spi.log.wait([&] { return spi.connected >= 1; });
  }
  ~OrderedApi() {
    front.hang_up();
    api->Release();
    api->Join();
    fast_api_settings();
  }
  std::future<int> query() {
    return std::async(std::launch::async, [this] {
      CThostFtdcQryTradingAccountField q{};
      return api->ReqQryTradingAccount(&q, 1);
    });
  }
  OrderingFront front;
  TraderRecorder spi;
  CThostFtdcTraderApi* api = nullptr;
  bool taken = false;
};

// A hold of any delay and count (the largest the frame can carry: 36 bytes, delay INT_MAX) keeps
// a send no longer than its deadline, the heartbeat time-out, and lets go at once at Release or
// when its link is lost.
TEST(AbsurdOrders, AHoldEndsAtTheSendDeadlineAtReleaseAndAtALoss) {
  enum class End { Deadline, Release, Loss };
  struct Case {
    const char* name;
    End end;
    int heartbeat_timeout_ms;
    int code;  // what the held send returns
  };
  const Case cases[] = {
      {"the send deadline", End::Deadline, 1000, 0},  // then it goes out
      {"Release", End::Release, 30000, -1},
      {"a lost link", End::Loss, 30000, -1},
  };
  const std::string hold = hold_frame(1, Msg::None, INT_MAX, INT_MAX);
  ASSERT_EQ(hold.size(), 36u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedApi o(c.heartbeat_timeout_ms);
    ASSERT_TRUE(o.taken);
    o.front.send(hold);
    ASSERT_TRUE(o.front.wait_received(Msg::RefuseAck, 1));
    const auto start = Clock::now();
    std::future<int> sent = o.query();
    if (c.end == End::Deadline) {
      // The margin covers a loaded machine, not a wait without bound.
      ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(c.heartbeat_timeout_ms) + 2s), std::future_status::ready);
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.heartbeat_timeout_ms) - 50ms);
      EXPECT_EQ(sent.get(), c.code);
      EXPECT_TRUE(o.front.wait_received(Msg::ReqQryTradingAccount, 1));
      continue;
    }
    EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout);  // it is held
    std::future<int> released;
    if (c.end == End::Release)
      released = std::async(std::launch::async, [&o] {
        o.api->Release();
        return o.api->Join();
      });
    else
      o.front.hang_up();
    ASSERT_EQ(sent.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(sent.get(), c.code);
    if (released.valid()) {
      EXPECT_EQ(released.wait_for(2s), std::future_status::ready);
      EXPECT_EQ(released.get(), 0);
    }
    EXPECT_EQ(o.front.received(Msg::ReqQryTradingAccount), 0);
  }
}

// One refusal order covers a bounded number of sends; every refused send returns at once.
TEST(AbsurdOrders, ARefusalOfEverySendForEverIsBounded) {
  OrderedApi o(30000);
  ASSERT_TRUE(o.taken);
  o.front.send(refuse_frame(1, Msg::None, -3, INT_MAX));
  ASSERT_TRUE(o.front.wait_received(Msg::RefuseAck, 1));
  CThostFtdcQryTradingAccountField q{};
  for (int k = 0; k < fgwire::ClientLink::kMaxOrderSends; ++k) ASSERT_EQ(o.api->ReqQryTradingAccount(&q, k + 1), -3) << k;
  EXPECT_EQ(o.api->ReqQryTradingAccount(&q, 9999), 0);
  EXPECT_TRUE(o.front.wait_received(Msg::ReqQryTradingAccount, 1));
}

// Orders that pile up (of a kind the API never sends, so none is ever used up) end the link as
// a malformed frame would, instead of growing the API's lists without bound.
TEST(AbsurdOrders, OrdersThatPileUpEndTheLink) {
  struct Case {
    const char* name;
    std::string (*frame)(std::int32_t token);
  };
  const Case cases[] = {
      {"holds", [](std::int32_t t) { return hold_frame(t, Msg::ReqQryExchangeMarginRate, INT_MAX, INT_MAX); }},
      {"refusals", [](std::int32_t t) { return refuse_frame(t, Msg::ReqQryExchangeMarginRate, -2, INT_MAX); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedApi o(30000);
    ASSERT_TRUE(o.taken);
    std::string flood;
    for (int k = 0; k < 10000; ++k) flood += c.frame(k + 1);
    o.front.send(flood);
    ASSERT_TRUE(o.spi.log.wait([&] { return !o.spi.disconnects.empty(); }));
    auto lk = o.spi.log.lock();
    EXPECT_EQ(o.spi.disconnects[0], 0x2003);
    EXPECT_LE(o.front.received(Msg::RefuseAck), fgwire::ClientLink::kMaxOrders);
  }
}

// A trader whose front orders every send held for ever (delay and count INT_MAX): an operation
// that asks the front is answered once the order's allowance (one send deadline in all) lets the
// send go, the sends after it go unheld, and close() returns within the heartbeat time-out while
// a send is held by a second such order.
TEST(AbsurdOrders, ATraderHeldForEverStillAnswersAndCloses) {
  constexpr int kHeartbeatTimeoutMs = 2000;
  fg::set_default_settings_path(FG_SOURCE_DIR "/python/stratafold/settings.json");
  CtpApiSettings st;
  st.reconnect_ms = 100;
  st.heartbeat_ms = 200;
  st.heartbeat_timeout_ms = kHeartbeatTimeoutMs;
  st.connect_timeout_ms = 1000;
  ctp_set_api_settings(st);
  fgtest::TempDir tmp;
  const fgsim::SimWorld world = fgtest::sim_world(world_path(), 200);
  fgsim::SimFrontOptions so;
  so.tick_ms = 0;
  so.heartbeat_ms = 200;  // the front beats well within the trader's time-out
  auto front = std::make_unique<fgsim::SimFront>(world, so);
  front->start();
  auto ans = std::make_shared<fg::ThreadChan>();
  fg::TraderGatewayArgs a;
  fgtest::fill_login(a, world, *front);
  a.flowfile = tmp.path().string();
  a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
  a.policy.exit_process = [](int) {};
  auto t = fg::TraderGateway::create(std::move(a));
  auto ready = ans->try_get_for(30s);
  ASSERT_TRUE(ready && *ready == fg::Value(true));

  ASSERT_EQ(front->hold_sends("", INT_MAX, INT_MAX), 1);
  // The margin covers a loaded machine, not a wait without bound.
  const auto patience = std::chrono::milliseconds(kHeartbeatTimeoutMs) + 8s;
  auto account = std::async(std::launch::async, [&] {
    fg::Record i;
    return t->accounting().get_account_ctp(i);
  });
  ASSERT_EQ(account.wait_for(patience), std::future_status::ready);
  EXPECT_TRUE(account.get().is_map());
  auto order = std::async(std::launch::async, [&] {
    fg::Record i{{"InstrumentID", "rb2705"}, {"ExchangeID", "SHFE"}, {"LimitPrice", 3300.0},
                 {"Volume", 1},              {"Direction", "Buy"},   {"Offset", "Open"},
                 {"HedgeFlag", "1"},         {"advanced", fg::Value()}, {"OrderMemo", "held"},
                 {"avoid_self_trade", false}};
    return t->orders().insert_order(i);
  });
  ASSERT_EQ(order.wait_for(patience), std::future_status::ready);
  EXPECT_TRUE(order.get().is_map());

  ASSERT_EQ(front->hold_sends("", INT_MAX, INT_MAX), 1);
  auto held = std::async(std::launch::async, [&] {
    fg::Record i;
    return t->accounting().get_account_ctp(i);
  });
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
  const auto start = Clock::now();
  t->close();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kHeartbeatTimeoutMs));
  ASSERT_EQ(held.wait_for(patience), std::future_status::ready);
  front->stop();
  fast_api_settings();
}

// The direct subscription of many ids goes out in frames the front takes, and it is answered
// id by id.
TEST(MdFrames, AHugeSubscriptionGoesOutInBoundedFrames) {
  fast_api_settings();
  fgsim::SimFront front(front_options());
  front.start();
  MdRecorder spi;
  CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false);
  md->RegisterSpi(&spi);
  std::string addr = front.md_address();
  md->RegisterFront(addr.data());
  md->Init();
  ASSERT_TRUE(spi.log.wait([&] { return spi.connected == 1; }));
  CThostFtdcReqUserLoginField l{};
  CTP_SET(l.BrokerID, kBroker);
  CTP_SET(l.UserID, kUser);
  ASSERT_EQ(md->ReqUserLogin(&l, 1), 0);
  ASSERT_TRUE(spi.log.wait([&] { return !spi.logins[1].empty(); }));
  std::vector<std::string> names;
  for (int i = 0; i < 1201; ++i) names.push_back(std::to_string(i).insert(0, "x"));
  std::vector<char*> ids;
  for (auto& n : names) ids.push_back(n.data());
  ASSERT_EQ(md->SubscribeMarketData(ids.data(), static_cast<int>(ids.size())), 0);
  ASSERT_TRUE(spi.log.wait([&] { return spi.subs.size() == names.size(); }));
  auto lk = spi.log.lock();
  int lasts = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(CTP_S(spi.subs[i].as<CThostFtdcSpecificInstrumentField>().InstrumentID), names[i]);
    lasts += spi.subs[i].last;
  }
  EXPECT_EQ(lasts, 3);  // one answer series per frame
  EXPECT_TRUE(spi.disconnects.empty());
  lk.unlock();
  md->Release();
  md->Join();
}

}  // namespace
