// The live market-data gateway: construction, session callbacks, tick intake, subscription road.
#include "marketdata/md_gateway.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/callback_scope.hpp"
#include "frame/daily_log.hpp"
#include "frame/front_probe.hpp"
#include "frame/gateway_common.hpp"
#include "frame/presets.hpp"
#include "frame/record_dicts.hpp"
#include "frame/standard_descriptors.hpp"
#include "frame/untraded_prices.hpp"
#include "marketdata/md_callback_relay.hpp"
#include "marketdata/quote_intake.hpp"

namespace fg {

namespace {

using namespace std::chrono_literals;

// How often a worker blocked on an owner's channel looks whether close() was called.
constexpr auto kStopCheck = 100ms;

const Value kStopToken("exception");
const Value kSubscribeFn("SubscribeMarketData");
const Value kUnSubscribeFn("UnSubscribeMarketData");
const Value kSubscribeText("订阅行情");
const Value kUnSubscribeText("退订行情");

// Local time as "%Y-%m-%d %H:%M:%S" (the connect and disconnect lines).
std::string clock_str() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool is_stop_token(const Value& v) { return is_exception_token(v); }

// The item that tells the send thread to send pending differences: an object nobody else can
// make, so no owner's item is ever taken for it.
const Value& pending_token() {
  static const Value token(Opaque{std::shared_ptr<void>(const_cast<Value*>(&token), [](void*) {}),
                                  "pending subscriptions"});
  return token;
}
bool is_pending_token(const Value& v) {
  return v.is_object() && v.as_object().ptr.get() == pending_token().as_object().ptr.get();
}

// One native subscription call carries at most this many ids.
constexpr std::size_t kMaxBatch = 200;

// Requests already waiting on the subscription channel are merged before the send thread cuts a
// batch; at most this many at a time, so a producer that never pauses still gets sends out.
constexpr int kMergeAtOnce = 4096;

CThostFtdcMdApi* default_factory(const std::string& flow, bool udp, bool multicast,
                                 std::optional<bool> production) {
  if (production) return CThostFtdcMdApi::CreateFtdcMdApi(flow.c_str(), udp, multicast, *production);
  return CThostFtdcMdApi::CreateFtdcMdApi(flow.c_str(), udp, multicast);
}

// The reason given for ids the native subscription record cannot hold.
constexpr const char* kUnfitText = "合约代码超出订阅记录长度:";

// Whether the native subscription record holds the id (NUL included, none inside).
bool fits_record(std::string_view id) {
  return id.size() < sizeof(CThostFtdcSpecificInstrumentField::InstrumentID) &&
         id.find('\0') == std::string_view::npos;
}

std::vector<std::string> unfit_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (!fits_record(id)) out.push_back(id);
  return out;
}

Value id_list(const std::vector<std::string>& ids) {
  List l;
  l.reserve(ids.size());
  for (const auto& id : ids) l.emplace_back(id);
  return Value(std::move(l));
}

}  // namespace

// ------------------------------------------------------------------ construction

std::unique_ptr<MdGateway> MdGateway::build(MdGatewayArgs args) {
  return std::unique_ptr<MdGateway>(new MdGateway(std::move(args)));
}

std::unique_ptr<MdGateway> MdGateway::create(MdGatewayArgs args) {
  std::unique_ptr<MdGateway> g(new MdGateway(std::move(args)));
  g->start();  // on failure the destructor stops whatever was started
  return g;
}

MdGateway::MdGateway(MdGatewayArgs a) : policy_(std::move(a.policy)), broker_arg_(a.BrokerID) {
  // Before the probe, the folders and the native API make their descriptors: a standard output
  // the script closed since the load is not taken by one of them.
  hold_closed_standard_descriptors();
  const bool live = policy_.start == MdSessionStart::Login;
  // Broker preset and identity; a gateway that logs in nowhere keeps what it was given.
  const BrokerPreset* preset = nullptr;
  if (live) {
    GatewayIdentity id = resolve_identity(a.BrokerID, a.AppID, a.AuthCode, a.BrokerID);
    preset = id.preset;
    BrokerID_ = std::move(id.BrokerID);
    AppID_ = std::move(id.AppID);
    AuthCode_ = std::move(id.AuthCode);
  } else {
    BrokerID_ = a.BrokerID;
    AppID_ = a.AppID;
    AuthCode_ = a.AuthCode;
  }
  UserID_ = a.UserID;
  Password_ = a.Password;
  // The arguments' copies of the secrets go at once; the gateway's own go at close().
  wipe_secret(a.Password);
  wipe_secret(a.AuthCode);

  // Outside input that names folders or fills the login record is checked before anything
  // is probed or made.
  constexpr std::string_view kLogin = "the login record";
  check_segment("BrokerID", broker_arg_);
  check_segment("BrokerID", BrokerID_);
  check_segment("UserID", UserID_);
  check_segment("s", a.s);
  check_folder_path("flowfile", a.flowfile);
  check_field("BrokerID", BrokerID_, sizeof(CThostFtdcReqUserLoginField::BrokerID), kLogin);
  check_field("UserID", UserID_, sizeof(CThostFtdcReqUserLoginField::UserID), kLogin);
  check_field("Password", Password_, sizeof(CThostFtdcReqUserLoginField::Password), kLogin);

  // Front choice.
  if (live) {
    const FastestFront best =
        choose_front(a.MdFrontAddr, preset, &BrokerPreset::md_fronts, a.BrokerID, "行情地址连接失败: ");
    MdFrontAddr_ = best.address;
    lat_ = best.milliseconds;
  } else {
    MdFrontAddr_ = a.MdFrontAddr;
  }

  // Channels and books.
  quote_queue_ = std::move(a.quote_queue);
  Subscribequeue_ = std::move(a.Subscribequeue);
  Notify_ = std::move(a.Notify);
  s_ = a.s;
  FTDmaxsize_ = a.FTDmaxsize ? std::move(a.FTDmaxsize) : default_rate_table(RateTableFor::MarketData);
  TimeFrequency_ = std::make_shared<ThreadChan>(1, FTDmaxsize_);
  TimeFrequency_->put(Value(1));
  sendReqQryqueue_ = std::make_shared<ThreadChan>();
  exception_queue_ = a.exception_queue ? std::move(a.exception_queue) : std::make_shared<ThreadChan>();

  // Folders.
  flowfile_ = base_folder(a.flowfile);
  logfile_ = join_folder(flowfile_, {"logs", broker_arg_, UserID_, "Md", s_});
  flowTrader_ = join_folder(flowfile_, {"flows", BrokerID_, UserID_, "FlowMd", s_});
  make_folder(logfile_);
  make_folder(flowTrader_);

  // Native API.
  ProductionMode_ = a.ProductionMode;
  udp_ = a.bIsUsingUdp;
  multicast_ = a.bIsMulticast;
  if (!live) return;  // nothing to open
  api_factory_ = a.api_factory ? std::move(a.api_factory) : MdApiFactory(default_factory);
  CMdApi_ = api_factory_(flowTrader_, udp_, multicast_, ProductionMode_);
  if (!CMdApi_) throw std::runtime_error("the market-data API could not be created");
  if (a.outer_callbacks && !a.outer_callback_names.empty())
    relay_ = std::make_unique<MdCallbackRelay>(*this, *a.outer_callbacks, a.outer_callback_names);
}

void MdGateway::start() {
  if (started_.exchange(true)) return;
  if (policy_.start == MdSessionStart::Ready) {
    ReqBack(Value(true), false);
    return;
  }
  console_line(std::string("行情API版本:") + CThostFtdcMdApi::GetApiVersion() + "\n");
  RegisterFront();
  RegisterSpi();
  // The subscription thread starts below; a login answered before it runs leaves it the
  // re-subscription all the same.
  subscription_thread_live_ = true;
  Init();
  // From here on the native thread may call back.

  init_queue_ = std::make_unique<WorkThread>([this] { init_notify(); }, exception_queue_,
                                             "MD_init_notify");
  init_queue_->start();
  exception_ = std::make_unique<WorkThread>([] {});
  exception_->start();
  CheckSubscribeMarketData_ = std::make_unique<WorkThread>([this] { subscribe_loop(); },
                                                           exception_queue_, "_SubscribeMarketData");
  CheckSubscribeMarketData_->start();
  sendreqqry_ = std::make_unique<WorkThread>([this] { send_loop(); }, exception_queue_,
                                             "MD_whilereq");
  sendreqqry_->start();
}

// Whatever thread frees the gateway, nothing of it may outlive it: the full close, never the ask.
MdGateway::~MdGateway() { close_and_join(); }

bool MdGateway::on_own_thread() const noexcept {
  if (in_callback_of(this)) return true;
  for (const auto* w : {&init_queue_, &exception_, &CheckSubscribeMarketData_, &sendreqqry_})
    if (*w && (*w)->is_current()) return true;
  return false;
}

void MdGateway::ask_stop() {
  {
    std::lock_guard l(login_mu_);
    if (stopping_.exchange(true)) return;  // asked already: one stop token is enough
  }
  login_cv_.notify_all();
  if (sendReqQryqueue_) sendReqQryqueue_->put(kStopToken);
  if (TimeFrequency_) TimeFrequency_->clear();  // a waiting watchdog completes its put
  // Released first: a send waiting on a front that reads nothing (a worker's or a direct call's)
  // lets go at once, so nothing after waits for the front.
  Release();
}

void MdGateway::close() {
  // On our own thread close() would wait for itself (and the owner's close() after it): the
  // stop only. Never under close_mu_, which a close() joining this very thread may hold.
  if (on_own_thread()) {
    ask_stop();
    return;
  }
  close_and_join();
}

void MdGateway::close_and_join() {
  std::lock_guard lk(close_mu_);
  if (closed_.exchange(true)) return;
  ask_stop();
  for (WorkThread* w : {init_queue_.get(), exception_.get(), CheckSubscribeMarketData_.get(),
                        sendreqqry_.get()}) {
    if (!w) continue;
    try {
      w->join();
    } catch (const std::logic_error&) {
      // never started, or close() runs on that very worker
    }
  }
  // No login request is built after the API is released.
  std::lock_guard secrets(secret_mu_);
  wipe_secret(Password_);
  wipe_secret(AuthCode_);
}

bool MdGateway::holds_secrets() const {
  std::lock_guard lk(secret_mu_);
  return !Password_.empty() || !AuthCode_.empty();
}

void MdGateway::Release() {
  std::lock_guard lk(api_mu_);
  if (!CMdApi_ || released_) return;
  released_ = true;
  CMdApi_->Release();
}

int MdGateway::Join() {
  CThostFtdcMdApi* api;
  {
    std::lock_guard lk(api_mu_);
    if (!CMdApi_ || released_) return 0;
    api = CMdApi_;
  }
  return api->Join();
}

// ------------------------------------------------------------------ helpers

void MdGateway::log(const std::string& text, bool print) const {
  try {
    logs_txt(text, logfile_, print);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "futgate: market-data log not written: %s\n", e.what());
  }
}

std::shared_ptr<OwnerChan> MdGateway::notify_chan(std::string_view name) const {
  return fg::notify_chan(Notify_, name);
}

bool MdGateway::wait_login() { return fg::wait_login(login_mu_, login_cv_, is_login_, stopping_); }

bool MdGateway::wait_gate(const Record& kw) {
  while (!stopping_.load()) {
    if (TimeFrequency_->wait_admit(kw, Clock::now() + kStopCheck)) return true;
  }
  return false;
}

int MdGateway::native_ids(bool subscribe, const std::vector<std::string>& ids) {
  std::vector<std::string> own(ids);  // the native call takes mutable texts
  std::vector<char*> ptrs;
  ptrs.reserve(own.size());
  for (auto& id : own) ptrs.push_back(id.data());
  CThostFtdcMdApi* api;
  {
    std::lock_guard lk(api_mu_);
    if (!CMdApi_ || released_) return -1;
    api = CMdApi_;
  }
  // Called outside the lock: a send may wait for the front, and Release must not wait for it.
  // A released API stays a harmless shell (its calls answer -1), so a call that meets a
  // Release is safe.
  char** arr = ptrs.empty() ? nullptr : ptrs.data();
  int n = static_cast<int>(ptrs.size());
  return subscribe ? api->SubscribeMarketData(arr, n) : api->UnSubscribeMarketData(arr, n);
}

// ------------------------------------------------------------------ session callbacks

void MdGateway::OnFrontConnected() {
  console_line(clock_str() + " -行情地址连接成功,网络完成3次握手最低延时: " +
               format_fixed(lat_, 3) + " ms\n");
  CThostFtdcReqUserLoginField req{};
  ctp_set_text(req.BrokerID, BrokerID_);
  ctp_set_text(req.UserID, UserID_);
  {
    std::lock_guard secrets(secret_mu_);
    ctp_set_text(req.Password, Password_);
  }
  ctp_set_text(req.UserProductInfo, "");
  const int n = static_cast<int>(++nRequestID_);
  const int r = CMdApi_->ReqUserLogin(&req, n);
  std::memset(req.Password, 0, sizeof req.Password);
  const std::string text = now_str() + " -请求登录行情账户:" + error_text(r) + "\n";
  log(text, false);
  if (r != 0) console_line(text);
  TimeFrequency_->clear();  // releases a waiting watchdog
  Disconnected_.store(false);
}

void MdGateway::OnFrontDisconnected(int nReason) {
  // The native API connects again once this returns: its next socket does not take a standard
  // output the script closed while the link was up.
  hold_closed_standard_descriptors();
  {
    // Taken after a send that saw the login has gone out: the native API connects again only
    // once this returns, so no send that saw this session reaches the next connection, where
    // the front would refuse it before (or without) a login.
    std::lock_guard send(send_mu_);
    std::lock_guard lk(login_mu_);
    is_login_.store(false);
  }
  if (Disconnected_.load()) return;  // one line per outage
  log(clock_str() + " -行情连接失败,错误原因:" + std::to_string(nReason) + "-" +
          reason_text(nReason) + "\n",
      true);
  Disconnected_.store(true);
}

void MdGateway::OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin,
                               CThostFtdcRspInfoField* pRspInfo, int, bool bIsLast) {
  if (pRspInfo && pRspInfo->ErrorID != 0) {
    log(now_str() + " -登录行情账户失败,错误信息:" + std::string(ctp_text(pRspInfo->ErrorMsg)) +
            "\n",
        true);
    return;
  }
  if (!bIsLast) return;
  log(now_str() + " -行情登录成功\n", true);
  if (is_login_.load()) return;
  // The mark is taken before the login flag rises: an item the subscription thread takes after
  // that goes out by itself and must not be asked for again here.
  std::uint64_t mark;
  {
    std::lock_guard lk(book_mu_);
    mark = seq_;
    // A new session: the front sends nothing it was asked for before.
    at_front_.clear();
    refused_.clear();  // the login asks for every cached id again
    ++session_;
  }
  // Logged in before the ready signal goes out, so an owner woken by it finds the gateway ready.
  {
    std::lock_guard lk(login_mu_);
    if (pRspUserLogin) {
      TradingDay_ = std::string(ctp_text(pRspUserLogin->TradingDay));
      front_day_.store(trading_day_number(pRspUserLogin->TradingDay).value_or(0), std::memory_order_relaxed);
    }
    is_login_.store(true);
  }
  login_cv_.notify_all();
  ReqBack(Value(true), false);  // the ready signal
  // The subscription thread asks for the wanted ids again, in order with the owner's items; were
  // this thread to do it, an unsubscription the other thread handles meanwhile could be undone.
  // What is asked for again is what stood before this login (ids wanted or cached later came
  // with this session and are asked for already). Once that thread has ended (the owner's stop
  // token) nobody else handles items: then here.
  bool here = false;
  {
    std::lock_guard lk(login_mu_);
    if (subscription_thread_live_) {
      resubscribe_due_ = true;
      resubscribe_mark_ = mark;
    } else {
      here = true;
    }
  }
  login_cv_.notify_all();
  if (here) {
    resubscribe_after_login(mark);
    publish_pending();
  }
}

std::optional<std::uint64_t> MdGateway::take_resubscription() {
  std::lock_guard lk(login_mu_);
  if (!resubscribe_due_ || !is_login_.load() || stopping_.load()) return std::nullopt;
  resubscribe_due_ = false;
  return resubscribe_mark_;
}

void MdGateway::resubscribe_after_login(std::uint64_t mark) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(book_mu_);
    std::vector<std::pair<std::uint64_t, const std::string*>> w;
    w.reserve(wanted_.size());
    for (const auto& [id, seq] : wanted_)
      if (seq <= mark) w.emplace_back(seq, &id);
    std::sort(w.begin(), w.end());
    std::vector<std::pair<std::uint64_t, const std::string*>> c;
    for (const auto& [id, e] : Quote_)
      if (e.seq <= mark && !wanted_.count(id)) c.emplace_back(e.seq, &id);
    std::sort(c.begin(), c.end());
    ids.reserve(w.size() + c.size());
    for (const auto& x : w) ids.push_back(*x.second);
    for (const auto& x : c) ids.push_back(*x.second);
  }
  merge_changes(true, ids, nullptr, false);
}

void MdGateway::OnRspError(CThostFtdcRspInfoField*, int, bool) {}

void MdGateway::ReqBack(const Value& data, bool rtn) {
  if (auto ch = notify_chan(rtn ? "rtn_queue" : "ans_queue")) ch->put(data);
}

std::optional<std::string> MdGateway::TradingDay() const {
  std::lock_guard lk(login_mu_);
  return TradingDay_;
}

// ------------------------------------------------------------------ tick intake

void MdGateway::OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) {
  if (!pDepthMarketData) return;
  CThostFtdcDepthMarketDataField rec = *pDepthMarketData;
  const std::string_view id = ctp_text(rec.InstrumentID);
  Value quote;  // the tick's dict: the previous one written over, or a new one
  QuoteSteps steps;  // what the tick changed, for a reader inside the put
  {
    // One hold of the lock per tick: the refill writes only the members the tick changed, so
    // the dict is made under it too, and the cache takes it with the record it was filled from.
    const std::size_t hash = SvHash()(id);
    std::unique_lock lk(book_mu_);
    if (!UnsubQuote_.empty() && UnsubQuote_.find(id) != UnsubQuote_.end()) return;  // no hash while none is unsubscribed
    QuoteMap::value_type* found = find_cached(id, hash);
    if (found && !quote_changed(rec, found->second.rec)) return;
    // A quote no market can give never replaces the one held, nor does one older than it or
    // outside its day's limits, unless kHeldOutAtMost of those came in a row (the held one may be
    // the forged one): logged once per instrument and reason, after the lock.
    const char* why = quote_own_refusal(rec);
    if (!why && found) {
      why = quote_held_refusal(rec, found->second.rec, front_day_.load(std::memory_order_relaxed));
      if (why && found->second.held_out++ >= kHeldOutAtMost) why = nullptr;
      if (!why) found->second.held_out = 0;
    }
    if (why) {
      if (!refused_told_.insert(std::string(id) + '\n' + why).second) return;
      lk.unlock();
      log(now_str() + " -" + why + ",已丢弃:" + std::string(id) + ",最新价:" + repr(Value(rec.LastPrice)) +
              ",涨停价:" + repr(Value(rec.UpperLimitPrice)) + ",跌停价:" + repr(Value(rec.LowerLimitPrice)) +
              ",交易日:" + std::string(ctp_text(rec.TradingDay)) + ",日期:" + std::string(ctp_text(rec.ActionDay)) +
              ",时间:" + std::string(ctp_text(rec.UpdateTime)) + ",同类行情不再记录\n",
          true);
      return;
    }
    volume_zero(rec);
    Cached* entry;
    const bool fresh = !found;
    if (!fresh) {
      entry = &found->second;
    } else {
      entry = &emplace_cached(id, hash, Cached{rec, ++seq_});
      entry->id_key = Value::key(id);
    }
    Cached& c = *entry;
    if (!quote_queue_) {
      c.rec = rec;
      return;
    }
    // The members in which the tick's dict differs from the last tick's.
    const QuoteMembers step = fresh ? kAllQuoteMembers : quote_members_changed(rec, c.rec);
    // The cached dict, when there is one, holds the figures of the cached record: it is set only
    // together with the record it was filled from, and nobody else writes it (a holder that
    // writes copies it first). A tick then writes only the members in which it differs from that
    // record: the dict's other entries stay untouched (most of a tick's members do not change).
    quote = std::move(c.quote);
    QuoteMembers changed = kAllQuoteMembers;
    if (quote.is_map() && quote.as_map().shared()) {
      // The consumer still holds the last notice: refill a spare it let go of, keeping this one
      // as a spare; with none let go, this one replaces the oldest kept and the refill writes
      // into a copy of it (which holds the cached record's figures). A spare holds the figures
      // of an older tick and is written whole: its members are all read right after by the
      // quote's consumers, and writing cold entries costs less than their reads missing.
      auto let_go = std::find_if(c.spares.begin(), c.spares.end(),
                                 [](const Value& v) { return v.is_map() && !v.as_map().shared(); });
      if (let_go != c.spares.end()) {
        std::swap(quote, *let_go);
      } else {
        changed = step;
        c.spares[c.next_spare] = quote;
        c.next_spare = static_cast<std::uint8_t>((c.next_spare + 1) % c.spares.size());
      }
    } else if (quote.is_map()) {
      changed = step;
    }
    c.rec = rec;
    // Once the consumer has let go of the previous notice the cache holds the only copy, and the
    // new figures are written over it in place (else the write copies it first).
    if (quote.is_map())
      refill_layout_quote(quote.as_map(), rec, changed);
    else
      quote = Value(layout_quote(rec));
    // The same text, interned (a no-op from the second tick on: the interned text stays): every
    // reader down the road finds its own records of the id by the text's address.
    if (c.id_key.interned()) quote.as_map().value_at(quote_positions().InstrumentID) = c.id_key;
    c.quote = quote;  // the notice and the cache share its body
    c.steps.source = steps_source_;
    c.steps.step(++ticks_, step);
    c.steps.quote = body_of(quote.as_map());
    steps = c.steps;
  }
  // A reader taking the quote on this thread (the trader's engine) writes only what changed into
  // its own copy of the figures.
  const QuoteStepsScope in_flight(steps);
  quote_queue_->put(std::move(quote));
}

MdGateway::QuoteMap::value_type* MdGateway::find_cached(std::string_view id, std::size_t hash) const noexcept {
  if (quote_slots_.empty()) return nullptr;
  const std::size_t mask = quote_slots_.size() - 1;
  for (std::size_t n = hash & mask;; n = (n + 1) & mask) {
    const QuoteSlot& s = quote_slots_[n];
    if (!s.entry) return nullptr;
    if (s.hash == hash && s.entry->first == id) return s.entry;
  }
}

MdGateway::Cached& MdGateway::emplace_cached(std::string_view id, std::size_t hash, Cached c) {
  if (2 * (quote_slots_used_ + 1) > quote_slots_.size()) {
    std::vector<QuoteSlot> old(std::max<std::size_t>(64, 2 * quote_slots_.size()));
    old.swap(quote_slots_);
    const std::size_t mask = quote_slots_.size() - 1;
    for (const QuoteSlot& s : old) {
      if (!s.entry) continue;
      std::size_t n = s.hash & mask;
      while (quote_slots_[n].entry) n = (n + 1) & mask;
      quote_slots_[n] = s;
    }
  }
  QuoteMap::value_type& e = *Quote_.emplace(std::string(id), std::move(c)).first;
  const std::size_t mask = quote_slots_.size() - 1;
  std::size_t n = hash & mask;
  while (quote_slots_[n].entry) n = (n + 1) & mask;
  quote_slots_[n] = QuoteSlot{hash, &e};
  ++quote_slots_used_;
  return e.second;
}

void MdGateway::erase_cached(QuoteMap::iterator it) {
  const std::size_t mask = quote_slots_.size() - 1;
  std::size_t n = SvHash()(it->first) & mask;
  while (quote_slots_[n].entry != &*it) n = (n + 1) & mask;
  // The slots after it that a search would no longer reach move back into the gap.
  for (std::size_t next = (n + 1) & mask; quote_slots_[next].entry; next = (next + 1) & mask) {
    const std::size_t home = quote_slots_[next].hash & mask;
    // Moved when its home is not within (n, next], cyclically.
    const bool reachable = n <= next ? (home > n && home <= next) : (home > n || home <= next);
    if (reachable) continue;
    quote_slots_[n] = quote_slots_[next];
    n = next;
  }
  quote_slots_[n] = QuoteSlot{};
  --quote_slots_used_;
  Quote_.erase(it);
}

Record MdGateway::Quote() const {
  struct Row {
    std::uint64_t seq;
    CThostFtdcDepthMarketDataField rec;
    Value quote;  // shared with the cache when the intake built it
  };
  std::vector<Row> rows;
  {
    std::lock_guard lk(book_mu_);
    rows.reserve(Quote_.size());
    for (const auto& [id, e] : Quote_) rows.push_back(Row{e.seq, e.rec, e.quote});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.seq < b.seq; });
  Record out;
  out.reserve(rows.size());
  for (auto& r : rows)
    out.append_new(Value(ctp_text(r.rec.InstrumentID)),
                   r.quote.is_map() ? std::move(r.quote) : Value(quote_dict(r.rec)));
  return out;
}

std::vector<std::string> MdGateway::UnsubQuote() const {
  std::vector<std::string> out;
  {
    std::lock_guard lk(book_mu_);
    out.assign(UnsubQuote_.begin(), UnsubQuote_.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> MdGateway::wanted() const {
  std::vector<std::pair<std::uint64_t, std::string>> w;
  {
    std::lock_guard lk(book_mu_);
    for (const auto& [id, seq] : wanted_) w.emplace_back(seq, id);
  }
  std::sort(w.begin(), w.end());
  std::vector<std::string> out;
  out.reserve(w.size());
  for (auto& x : w) out.push_back(std::move(x.second));
  return out;
}

bool MdGateway::has_quote(std::string_view id) const {
  std::lock_guard lk(book_mu_);
  return Quote_.find(id) != Quote_.end();
}

// ------------------------------------------------------------------ subscription road

void MdGateway::OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                   CThostFtdcRspInfoField* pRspInfo, int, bool) {
  if (!pRspInfo || pRspInfo->ErrorID == 0) return;
  std::string id = pSpecificInstrument ? std::string(ctp_text(pSpecificInstrument->InstrumentID)) : "";
  log(now_str() + "-行情订阅失败,合约码:" + id + ",错误信息:" +
          std::string(ctp_text(pRspInfo->ErrorMsg)),
      true);
  // Not retried; but the front does not have it, so the next request naming it asks again
  // (its cached quote, if any, no longer says it is received).
  std::lock_guard lk(book_mu_);
  at_front_.erase(id);
  if (Quote_.find(id) != Quote_.end()) refused_.insert(id);
}

void MdGateway::OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                     CThostFtdcRspInfoField* pRspInfo, int, bool) {
  std::string id = pSpecificInstrument ? std::string(ctp_text(pSpecificInstrument->InstrumentID)) : "";
  if (pRspInfo && pRspInfo->ErrorID != 0) {
    log(now_str() + "-退订行情失败,合约码:" + id + ",错误信息:" +
            std::string(ctp_text(pRspInfo->ErrorMsg)),
        true);
    return;
  }
  if (!pSpecificInstrument) return;
  std::lock_guard lk(book_mu_);
  auto it = Quote_.find(id);
  if (it != Quote_.end()) erase_cached(it);
}

void MdGateway::init_notify() {
  Value token(1);
  if (TimeFrequency_->try_put_for(token, runtime_settings().duration(RuntimeSettings::ConnectTimeout)))
    return;
  if (stopping_.load()) return;
  const std::string text = now_str() + " -行情连接超时,请检查网络\n";
  log(text, true);
  throw std::runtime_error(text);
}

void MdGateway::subscribe_loop() {
  struct Leaving {
    MdGateway* g;
    // A re-subscription handed to this thread as it ends is made on its way out.
    ~Leaving() {
      std::optional<std::uint64_t> due;
      {
        std::lock_guard lk(g->login_mu_);
        g->subscription_thread_live_ = false;
        if (g->resubscribe_due_ && g->is_login_.load() && !g->stopping_.load()) due = g->resubscribe_mark_;
        g->resubscribe_due_ = false;
      }
      if (due) g->resubscribe_after_login(*due);
      g->publish_pending();
    }
  } leaving{this};
  while (!stopping_.load()) {
    if (auto mark = take_resubscription()) {
      resubscribe_after_login(*mark);
      publish_pending();
    }
    if (!Subscribequeue_) {
      // Nothing to read: only the re-subscriptions after a login.
      std::unique_lock lk(login_mu_);
      login_cv_.wait(lk, [this] { return stopping_.load() || (resubscribe_due_ && is_login_.load()); });
      continue;
    }
    std::optional<Value> item = Subscribequeue_->get_for(kStopCheck);
    if (!item) continue;
    if (is_stop_token(*item)) return;
    if (!wait_login()) return;
    // An item taken before the login comes after the re-subscription the login asked for, so
    // that what it unsubscribes stays unsubscribed.
    if (auto mark = take_resubscription()) resubscribe_after_login(*mark);
    handle_subscription(*item);
    // What waits behind it joins the same differences before anything is sent, so repeats and
    // requests that undo each other cost no send.
    for (int n = 1; n < kMergeAtOnce; ++n) {
      std::optional<Value> more = Subscribequeue_->get_for(std::chrono::nanoseconds(0));
      if (!more) break;
      if (is_stop_token(*more)) {
        publish_pending();  // what came before the token still goes out
        return;
      }
      handle_subscription(*more);
    }
    publish_pending();
  }
}

void MdGateway::handle_subscription(const Value& item) {
  const Value* ids_value = nullptr;
  bool subscribe = true;
  if (item.is_map()) {
    const Record& r = item.as_map();
    if ((ids_value = r.find(Value("Subscribe")))) {
      subscribe = true;
    } else if ((ids_value = r.find(Value("UnSubscribe")))) {
      subscribe = false;
    } else {
      return;  // neither key: skipped
    }
  }
  // A list (tuple, set) of texts, or one text taken as a one-id list.
  std::vector<std::string> ids;
  bool ok = ids_value != nullptr;
  if (ok && (ids_value->is_list() || ids_value->is_tuple() || ids_value->is_set())) {
    for (const Value& v : ids_value->as_list()) {
      if (!v.is_str()) {
        ok = false;
        break;
      }
      ids.push_back(v.as_str());
    }
  } else if (ok && ids_value->is_str()) {
    ids.push_back(ids_value->as_str());
  } else {
    ok = false;
  }
  if (!ok) {
    log(now_str() + " -订阅请求无效:" + repr(item) + "\n", true);
    return;
  }
  const Value* req_id = item.as_map().find(Value("ReqID"));
  // An id the subscription record cannot hold can never be sent: said so, and left out.
  if (std::vector<std::string> unfit = unfit_ids(ids); !unfit.empty()) {
    log(now_str() + " -" + (subscribe ? kSubscribeText : kUnSubscribeText).as_str() + ":" +
            kUnfitText + repr(id_list(unfit)) + "\n",
        true);
    ids.erase(std::remove_if(ids.begin(), ids.end(), [](const std::string& id) { return !fits_record(id); }),
              ids.end());
  }

  std::vector<std::string> work;
  {
    std::lock_guard lk(book_mu_);
    for (const auto& id : ids) {
      const bool cached = Quote_.find(id) != Quote_.end();
      // A cached id whose subscription the front refused since is quiet: asked for again.
      const bool quoting = cached && refused_.find(id) == refused_.end();
      if (subscribe ? !quoting : (cached || wanted_.find(id) != wanted_.end())) work.push_back(id);
    }
  }
  merge_changes(subscribe, work, req_id, true);
}

void MdGateway::merge_changes(bool subscribe, const std::vector<std::string>& ids, const Value* req_id,
                              bool asked) {
  std::lock_guard lk(book_mu_);
  for (const auto& id : ids) {
    auto q = Quote_.find(id);
    // Whether the front sends the id now: asked for this session, or quoting (a quote may come
    // from a subscription made past this road, a direct call's).
    const bool at_front = at_front_.count(id) > 0 || (!subscribe && q != Quote_.end());
    // Asked for this session and still quiet: the answer may never have come (the front lost
    // it), so the owner's new request goes out again rather than wait for the next login.
    const bool again = subscribe && asked && at_front && q == Quote_.end();
    if (subscribe) {
      auto u = UnsubQuote_.find(id);
      if (u != UnsubQuote_.end()) UnsubQuote_.erase(u);
      if (wanted_.find(id) == wanted_.end()) wanted_.emplace(id, ++seq_);
    } else {
      if (q != Quote_.end()) erase_cached(q);
      refused_.erase(id);
      UnsubQuote_.insert(id);
      auto w = wanted_.find(id);
      if (w != wanted_.end()) wanted_.erase(w);
    }
    set_pending(id, subscribe, again || at_front != subscribe, req_id, again);
  }
}

void MdGateway::set_pending(const std::string& id, bool subscribe, bool differs, const Value* req_id,
                            bool again) {
  auto it = pending_.find(id);
  if (!differs) {
    if (it != pending_.end()) {
      pending_order_.erase(it->second.order);
      pending_.erase(it);
    }
    return;
  }
  std::optional<Value> req = req_id ? std::optional<Value>(*req_id) : std::nullopt;
  if (it == pending_.end()) {
    const std::uint64_t order = ++pending_seq_;
    pending_.emplace(id, PendingChange{order, subscribe, std::move(req), again});
    pending_order_.emplace(order, id);
  } else if (it->second.subscribe != subscribe) {
    // Turned round before it went out: it keeps its place, the latest request names it.
    it->second.subscribe = subscribe;
    it->second.req_id = std::move(req);
    it->second.again = again;
  } else if (again) {
    it->second.again = true;  // named again before it went out: still one send
  }
}

void MdGateway::publish_pending() {
  {
    std::lock_guard lk(book_mu_);
    if (pending_.empty() || send_due_) return;
    send_due_ = true;
  }
  sendReqQryqueue_->put(pending_token());
}

void MdGateway::note_front(bool subscribe, const std::vector<std::string>& ids, std::uint64_t session) {
  std::lock_guard lk(book_mu_);
  if (session != session_) return;  // a send of an earlier session: the login forgot it already
  for (const auto& id : ids) {
    if (subscribe) {
      at_front_.insert(id);
      refused_.erase(id);
    } else {
      at_front_.erase(id);
    }
  }
}

void MdGateway::queue_batch(bool subscribe, std::vector<std::string> batch, const Value* req_id) {
  Record kw;
  kw.set(Value("InstrumentIDList"), id_list(batch));
  if (req_id) kw.set(Value("ReqID"), *req_id);
  sendReqQryqueue_->put(Value::tuple({subscribe ? kSubscribeFn : kUnSubscribeFn,
                                      subscribe ? kSubscribeText : kUnSubscribeText,
                                      Value(std::move(kw))}));
  std::lock_guard lk(book_mu_);
  for (const auto& id : batch) {
    if (subscribe) {
      auto u = UnsubQuote_.find(id);
      if (u != UnsubQuote_.end()) UnsubQuote_.erase(u);
      if (wanted_.find(id) == wanted_.end()) wanted_.emplace(id, ++seq_);
    } else {
      auto q = Quote_.find(id);
      if (q != Quote_.end()) erase_cached(q);
      UnsubQuote_.insert(id);
      auto w = wanted_.find(id);
      if (w != wanted_.end()) wanted_.erase(w);
    }
  }
}

void MdGateway::send_loop() {
  for (;;) {
    Value item = sendReqQryqueue_->get();
    if (is_stop_token(item)) return;
    if (!wait_login()) return;
    if (is_pending_token(item))
      send_pending();
    else
      send_item(item);
  }
}

bool MdGateway::wait_gate_logged_in(const Record& kw, std::unique_lock<std::mutex>& send_lock) {
  for (;;) {
    if (!wait_gate(kw)) return false;
    send_lock.lock();
    if (is_login_.load()) return true;
    send_lock.unlock();
    if (!wait_login()) return false;
  }
}

void MdGateway::send_pending() {
  Record kw;
  kw.set(Value("reqfunc"), Value("ReqQry"));
  kw.set(Value("product"), Value(""));
  std::unique_lock send_lock(send_mu_, std::defer_lock);
  if (!wait_gate_logged_in(kw, send_lock)) return;
  // The batch is cut only now that the slot is open, so whatever came while the gate was shut
  // is merged into it: the oldest differences, up to 200 ids of the oldest one's direction.
  std::vector<std::string> ids;
  std::vector<std::optional<Value>> reqs;
  bool subscribe = true, more = false;
  std::uint64_t session = 0;
  {
    std::lock_guard lk(book_mu_);
    session = session_;
    if (!pending_order_.empty()) subscribe = pending_.at(pending_order_.begin()->second).subscribe;
    for (auto it = pending_order_.begin(); it != pending_order_.end() && ids.size() < kMaxBatch;) {
      auto p = pending_.find(it->second);
      if (p->second.subscribe != subscribe) {
        ++it;
        continue;
      }
      // Subscribed meanwhile past this road (a direct call): nothing left to send for it,
      // unless the owner asked again for an id that still has no quote.
      const bool again = p->second.again && Quote_.find(it->second) == Quote_.end();
      if (!subscribe || again || !at_front_.count(it->second)) {
        ids.push_back(it->second);
        reqs.push_back(std::move(p->second.req_id));
      }
      pending_.erase(p);
      it = pending_order_.erase(it);
    }
    // Counted as sent at once, so a request handled while the call is out sees the front as it
    // will be; a refused call takes it back.
    for (const auto& id : ids) {
      if (subscribe) {
        at_front_.insert(id);
        refused_.erase(id);
      } else {
        at_front_.erase(id);
      }
    }
    more = !pending_.empty();
    if (!more) send_due_ = false;
  }
  if (!ids.empty()) {
    Record sent;
    sent.set(Value("InstrumentIDList"), id_list(ids));
    // The ReqID of the requests behind the batch: theirs when they share one; the distinct ones
    // as a list when the batch merges requests with different ones (or with none).
    List distinct;
    bool all_same = true;
    for (const auto& r : reqs) {
      if (!r) {
        all_same = false;
        continue;
      }
      if (std::find(distinct.begin(), distinct.end(), *r) == distinct.end()) distinct.push_back(*r);
    }
    if (all_same && distinct.size() == 1)
      sent.set(Value("ReqID"), distinct.front());
    else if (!distinct.empty())
      sent.set(Value("ReqID"), Value(std::move(distinct)));
    sent.update(kw);
    if (send_now(subscribe, (subscribe ? kSubscribeText : kUnSubscribeText).as_str(), sent, ids) != 0)
      note_front(!subscribe, ids, session);  // refused: dropped, and the front has it as before
  }
  send_lock.unlock();
  if (more) sendReqQryqueue_->put(pending_token());  // behind the items queued meanwhile
}

// Without a native API (a gateway that opens nothing) the three wrappers do nothing.
void MdGateway::RegisterFront() {
  if (!CMdApi_) return;
  std::vector<char> front(MdFrontAddr_.begin(), MdFrontAddr_.end());
  front.push_back('\0');
  CMdApi_->RegisterFront(front.data());
}
void MdGateway::RegisterSpi() {
  if (CMdApi_) CMdApi_->RegisterSpi(relay_ ? relay_.get() : static_cast<CThostFtdcMdSpi*>(this));
}
void MdGateway::Init() {
  if (CMdApi_) CMdApi_->Init();
}

void MdGateway::sendreq(std::string_view reqfuncname, const Record& kw) {
  bool subscribe;
  if (reqfuncname == kSubscribeFn.as_str())
    subscribe = true;
  else if (reqfuncname == kUnSubscribeFn.as_str())
    subscribe = false;
  else
    throw std::invalid_argument("unknown request " + repr_str(reqfuncname));
  std::vector<std::string> ids;
  for (const Value& v : kw.at(Value("InstrumentIDList")).as_list()) ids.push_back(v.as_str());
  queue_batch(subscribe, std::move(ids), kw.find(Value("ReqID")));
}

bool MdGateway::callback_relayed(std::string_view name) const {
  return relay_ && static_cast<const MdCallbackRelay&>(*relay_).relays(name);
}

void MdGateway::send_item(const Value& item) {
  if (!item.is_tuple() || item.as_list().size() != 3)
    throw TypeError("a send item is a (function, text, keyword dict) triple, not " + repr(item));
  const List& t = item.as_list();
  const std::string& fn = t[0].as_str();
  const std::string& what = t[1].as_str();
  Record kw = t[2].as_map();
  bool subscribe;
  if (fn == kSubscribeFn.as_str())
    subscribe = true;
  else if (fn == kUnSubscribeFn.as_str())
    subscribe = false;
  else
    throw std::invalid_argument("unknown native function " + repr_str(fn));
  kw.set(Value("reqfunc"), Value("ReqQry"));
  kw.set(Value("product"), Value(""));
  std::unique_lock send_lock(send_mu_, std::defer_lock);
  if (!wait_gate_logged_in(kw, send_lock)) return;
  std::vector<std::string> ids;
  for (const Value& v : kw.at(Value("InstrumentIDList")).as_list()) ids.push_back(v.as_str());
  std::uint64_t session;
  {
    std::lock_guard lk(book_mu_);
    session = session_;
  }
  if (send_now(subscribe, what, kw, ids) == 0) note_front(subscribe, ids, session);
}

int MdGateway::send_now(bool subscribe, const std::string& what, const Record& kw,
                        const std::vector<std::string>& ids) {
  ++nRequestID_;
  const int r = native_ids(subscribe, ids);
  const std::string line =
      now_str() + " -" + what + ":" + error_text(r) + ",参数:" + repr(Value(kw)) + "\n";
  log(line, false);
  if (r != 0 && !stopping_.load())
    console_line(line);  // the batch is dropped
  else
    TimeFrequency_->add_reqtime(kw);
  return r;
}

bool MdGateway::SubscribeMarketData(const std::vector<std::string>& InstrumentIDList) {
  return direct(true, InstrumentIDList);
}

bool MdGateway::UnSubscribeMarketData(const std::vector<std::string>& InstrumentIDList) {
  return direct(false, InstrumentIDList);
}

bool MdGateway::direct(bool subscribe, const std::vector<std::string>& ids) {
  const Record kw{{Value("reqfunc"), Value("ReqQry")}, {Value("product"), Value("")}};
  // The native call takes all ids or none: an id its record cannot hold refuses the call, and
  // the line says why (not as a network failure).
  if (std::vector<std::string> unfit = unfit_ids(ids); !unfit.empty()) {
    log(now_str() + (subscribe ? " -订阅行情,合约:" : " -退订行情,合约:") + repr(id_list(ids)) + "-" +
            kUnfitText + repr(id_list(unfit)),
        false);
    return true;
  }
  if (!wait_gate(kw)) return false;
  ++nRequestID_;
  std::uint64_t session;
  {
    std::lock_guard lk(book_mu_);
    session = session_;
  }
  const int r = native_ids(subscribe, ids);
  log(now_str() + (subscribe ? " -订阅行情,合约:" : " -退订行情,合约:") + repr(id_list(ids)) +
          "-" + error_text(r),
      false);
  if (r == 0) note_front(subscribe, ids, session);
  {
    std::lock_guard lk(book_mu_);
    for (const auto& id : ids) {
      if (subscribe) {
        if (wanted_.find(id) == wanted_.end()) wanted_.emplace(id, ++seq_);
      } else {
        auto w = wanted_.find(id);
        if (w != wanted_.end()) wanted_.erase(w);
      }
    }
  }
  if (r == 0) TimeFrequency_->add_reqtime(kw);
  return true;
}

}  // namespace fg
