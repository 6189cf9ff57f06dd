// Construction, native-API wrappers, front events, connection watchdog, shutdown and close.
#include "trader/session/trader_gateway.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/json_reading.hpp"
#include "core/textforms.hpp"
#include "frame/callback_scope.hpp"
#include "frame/daily_log.hpp"
#include "frame/front_probe.hpp"
#include "frame/gateway_common.hpp"
#include "frame/presets.hpp"
#include "frame/standard_descriptors.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/common/console_writer.hpp"
#include "trader/frames/snapshot_files.hpp"
#include "trader/session/callback_relay.hpp"
#include "trader/session/operation_inlet.hpp"

namespace fg {

namespace {

using namespace std::chrono_literals;

const Value& kExceptionToken = exception_token();
const Value kDisconnectedMarker("Disconnected");

// The item close() puts on the exception channel: it starts the shutdown without a failure line.
struct CloseRequest {};
const std::shared_ptr<void> kCloseToken = std::make_shared<CloseRequest>();

bool is_close_request(const Value& v) {
  return v.is_object() && v.as_object().ptr == kCloseToken;
}

}  // namespace

// ------------------------------------------------------------------ construction

std::unique_ptr<TraderGateway> TraderGateway::build(TraderGatewayArgs args) {
  return std::unique_ptr<TraderGateway>(new TraderGateway(std::move(args)));
}

std::unique_ptr<TraderGateway> TraderGateway::create(TraderGatewayArgs args) {
  std::unique_ptr<TraderGateway> g(new TraderGateway(std::move(args)));
  g->start();  // on failure the destructor stops whatever was started
  return g;
}

ComponentContext TraderGateway::component_context() {
  ComponentContext c;
  c.lock = &data_lock_;
  c.policy = &policy_;
  c.now = policy_.now;
  c.send = [this](std::string_view kind, Record kw) { return sendreq(kind, std::move(kw)); };
  c.send_request = [this](std::string_view kind, const RequestRef& request) { sendreq(kind, request); };
  c.wait_outcome = [this](const RequestRef& kw, Clock::time_point deadline) { return wait_outcome(kw, deadline); };
  c.wait_answer = [this](const RequestRef& kw, std::chrono::nanoseconds t) { return wait_answer(kw, t); };
  c.log = [this](const std::string& line, bool print) { log(line, print); };
  c.notify = [this](const Value& data, bool rtn) { ReqBack(data, rtn); };
  c.push = [this](Value data) { push_notice(std::move(data)); };
  c.subscribe = [this](Value request) {
    if (!Subscribequeue_) return false;
    Subscribequeue_->put(std::move(request));
    return true;
  };
  c.subscribes = [this] { return Subscribequeue_ != nullptr; };
  c.trading_day = [this] { return TradingDay(); };
  c.set_trading_day = [this](const std::string& day) { set_trading_day(day); };
  c.confirm_day = [this](const std::string& day) { confirm_trading_day(day); };
  c.is_login = [this] { return is_login_.load(); };
  c.wait_login = [this] { return wait_login(); };
  c.ready_given = [this] { return orders_free_.load(); };
  c.stopped = [this] { return stopping_.load(); };
  c.market_data = [this](const Value& quote) {
    for (const auto& chan : MarketDataqueue_)
      if (chan) chan->put(quote);
  };
  c.wait_order_reply = [this](const RequestRef& kw, std::chrono::nanoseconds timeout) {
    return wait_order_reply(kw, timeout);
  };
  c.answer_later = [this](const RequestRef& kw, std::function<Value()>& finish) {
    return take_answer_later(kw, finish);
  };
  c.request = [this](std::int64_t n) { return ReqID(n); };
  c.session = [this] { return std::make_pair(FrontID(), SessionID()); };
  c.raise_order_ref = [this](std::int64_t ref) { return raise_order_ref(ref); };
  c.mark = [this](MarkedBook book, std::string_view id) { positions_.mark(book, id); };
  c.send_once = [this](std::string_view kind, Record kw) { return query_merger_.ask(kind, std::move(kw)); };
  c.session_epoch = [this] { return session_epoch_.load(); };
  c.save_data = [this](Value token) { save_data_queue_->put(std::move(token)); };
  c.cache_quote = [this](const std::string& id, Record quote) { positions_.cache_quote(id, std::move(quote)); };
  c.road_request = [this]() -> std::int64_t {
    std::lock_guard lk(req_mu_);
    return nRequestID_req_.empty() ? 0 : nRequestID_req_.back();
  };
  c.answer_road = [this](std::int64_t n, Value reply) {
    put_return_data(n, std::move(reply));
    put_completion(Value(n), Value(true), Value());
  };
  c.login_booked = [this](const Value& mark) { ready_part_done(mark); };
  c.booked_query = [this](const Value& mark) {
    const auto* query = static_cast<const std::pair<std::string, Record>*>(mark.as_object().ptr.get());
    sendreq(query->first, query->second);
  };
  return c;
}

TraderGateway::TraderGateway(TraderGatewayArgs a)
    : broker_arg_(a.BrokerID),
      policy_(complete_policy(std::move(a.policy))),
      accounting_(component_context(), instruments_),
      positions_(component_context(), instruments_, accounting_),
      orders_(component_context(), instruments_, accounting_, positions_),
      trades_(component_context(), instruments_, orders_, positions_, accounting_) {
  // Before the probe, the folders and the native API make their descriptors: a standard output
  // the script closed since the load is not taken by one of them.
  hold_closed_standard_descriptors();
  instruments_.frame = Value(std::make_shared<const Table>());  // an empty frame until built
  // Views of the books of components above the one that reads them (book_views.hpp).
  accounting_.read_books(AccountingReads{orders_.view(), trades_.view(), positions_.view()});
  orders_.read_trades(trades_.view());
  // Broker preset and identity: a seeded session reaches no broker, so its ids are taken as given.
  const bool seeded = policy_.start == SessionStart::Seed;
  const BrokerPreset* preset = nullptr;
  if (seeded) {
    BrokerID_ = a.BrokerID;
    AppID_ = a.AppID;
    AuthCode_ = a.AuthCode;
    FrontID_ = SessionID_ = Value();  // no login ever gives them
  } else {
    GatewayIdentity id = resolve_identity(a.BrokerID, a.AppID, a.AuthCode, repr_str(a.BrokerID));
    preset = id.preset;
    BrokerID_ = std::move(id.BrokerID);
    AppID_ = std::move(id.AppID);
    AuthCode_ = std::move(id.AuthCode);
  }
  UserID_ = a.UserID;
  Password_ = a.Password;
  // The argument's copies die with it: wiped first, so only the trader's own copies remain.
  for (std::string* secret : {&a.Password, &a.AuthCode}) explicit_bzero(secret->data(), secret->capacity());

  // Outside input that names folders or fills request fields is checked before anything is
  // probed or made.
  constexpr std::string_view kField = "its request field";
  check_segment("BrokerID", broker_arg_);
  check_segment("BrokerID", BrokerID_);
  check_segment("UserID", UserID_);
  check_segment("s", a.s);
  check_folder_path("flowfile", a.flowfile);
  check_field("BrokerID", BrokerID_, sizeof(CThostFtdcReqUserLoginField::BrokerID), kField);
  check_field("UserID", UserID_, sizeof(CThostFtdcReqUserLoginField::UserID), kField);
  check_field("UserID", UserID_, sizeof(CThostFtdcQryOrderField::InvestorID), kField);
  check_field("Password", Password_, sizeof(CThostFtdcReqUserLoginField::Password), kField);
  check_field("AppID", AppID_, sizeof(CThostFtdcReqAuthenticateField::AppID), kField);
  check_field("AuthCode", AuthCode_, sizeof(CThostFtdcReqAuthenticateField::AuthCode), kField);

  // Front choice (none for a seeded session: nothing is probed).
  if (seeded) {
    TradeFrontAddr_ = a.TradeFrontAddr;
  } else {
    const FastestFront best = choose_front(a.TradeFrontAddr, preset, &BrokerPreset::trade_fronts,
                                           repr_str(a.BrokerID), "交易地址连接失败: ", policy_.probe_fronts);
    lat_ = best.milliseconds;
    TradeFrontAddr_ = best.address;
  }
  PrivateTopic_ = a.PrivateTopic;
  PublicTopic_ = a.PublicTopic;

  // Owner's channels, caches, tables.
  Reqqueue_ = std::move(a.Reqqueue);
  Notify_ = std::move(a.Notify);
  notice_rtn_ = notify_chan("rtn_queue").get();
  notice_quote_ = notify_chan("quote_queue").get();
  for (const std::string& k : policy_.quote_notice_keys) quote_notice_keys_.push_back(Value::key(k));
  instruments_.trading_params = Record{{"Algorithm", "2"},
                         {"AvailIncludeCloseProfit", "0"},
                         {"CurrencyID", "CNY"},
                         {"MarginPriceType", "4"},
                         {"OptionRoyaltyPriceType", "5"}};
  FTDmaxsize_ = a.FTDmaxsize ? std::move(a.FTDmaxsize) : default_rate_table(RateTableFor::Trading);
  Subscribequeue_ = std::move(a.Subscribequeue);
  quote_queue_ = std::move(a.quote_queue);
  MarketDataqueue_ = std::move(a.MarketDataqueue);

  // Internal channels.
  TimeFrequency_ = std::make_shared<ThreadChan>(1, FTDmaxsize_);
  TimeFrequency_->put(Value(1));
  RoadOne_ = std::make_shared<ThreadChan>(0, FTDmaxsize_);
  sendReqQryqueue_ = std::make_shared<ThreadChan>();
  sendReqQryqueue_order_ = std::make_shared<ThreadChan>();
  sendOnRspqueue_ = std::make_shared<ThreadChan>();
  OnRtnOrderqueue_ = std::make_shared<ThreadChan>();
  OnRtnTradequeue_ = std::make_shared<ThreadChan>();
  save_data_queue_ = std::make_shared<ThreadChan>();
  replay_stop_ = std::make_shared<ThreadChan>();

  exception_queue_ = std::make_shared<ThreadChan>();
  QVexception_queue_ = std::move(a.QVexception_queue);
  s_ = a.s;
  if (Reqqueue_) {
    dispatch_queue_ = Reqqueue_;
  } else {
    // Without an operation channel the dispatcher waits on one of its own, which only the
    // shutdown writes to; the public operations stay usable directly.
    own_Reqqueue_ = std::make_shared<ThreadChan>();
    dispatch_queue_ = owner_chan(own_Reqqueue_);
  }

  // Folders.
  flowfile_ = base_folder(a.flowfile);
  logfile_ = join_folder(flowfile_, {"logs", broker_arg_, UserID_, s_});
  flowTrader_ = join_folder(flowfile_, {"flows", BrokerID_, UserID_, "FlowTrader", s_});
  // A seeded session makes them after its seed step, as its construction orders it.
  if (!seeded) make_folders();

  read_outer_item_ = std::move(a.read_outer_item);
  outer_item_send_ = std::move(a.outer_item_send);
  if (a.outer_callbacks && !a.outer_callback_names.empty())
    relay_ = std::make_unique<TraderCallbackRelay>(*this, *a.outer_callbacks, a.outer_callback_names);

  // Native API (none for a seeded session).
  blsProductionMode_ = a.ProductionMode;
  if (seeded) return;
  CTradeApi_.store(policy_.api_factory(flowTrader_, blsProductionMode_));
  if (!CTradeApi_.load()) throw std::runtime_error("the trading API could not be created");
}

void TraderGateway::make_folders() {
  console_write_line("日志记录路径:" + logfile_ + "\n");
  make_folder(logfile_);
  make_folder(flowTrader_);
}

void TraderGateway::start_seeded() {
  // The books are seeded (and their notices pushed) before the folders and before any worker.
  if (policy_.seed) policy_.seed();
  make_folders();
  auto q = exception_queue_;
  // The query road and the dispatcher are the live ones: idle (nothing is sent), they sleep on
  // their channels until an item or the stop token comes; both are made before either starts.
  sendreqqry_ = std::make_unique<WorkThread>([this] { whilereq(); }, q, "TD_whilereq");
  sendrsp_ = std::make_unique<WorkThread>([this] { checkrsp(); }, q);
  sendreqqry_->start();
  sendrsp_->start();
  if (quote_queue_) {
    // The quote engine first, then the replay that feeds it; the engine takes nothing before
    // the login flag, so what the replay puts meanwhile waits, in order (in the channel, or in
    // the put itself when the engine runs on the replay's thread).
    const bool engine = policy_.workers.quotes;
    newquote_ = std::make_unique<WorkThread>(
        [this, engine] {
          if (engine) NewQuote();
          else drain_until_token(*quote_queue_);
        },
        q);
    newquote_->start();
    testquote_ = std::make_unique<WorkThread>(
        [this] {
          if (policy_.replay) policy_.replay(replay_stop_source_.get_token());
          else drain_until_token(*replay_stop_);
        },
        q);
    testquote_->start();
  }
  operation_inlet_ = attach_operation_inlet();
  reqoperation_ = std::make_unique<WorkThread>([this] { ReqOperation(); }, q);
  reqoperation_->start();
  savedata_ = std::make_unique<WorkThread>([this] { save_data(); }, q);
  savedata_->start();
  // Ready first, then logged in: a strategy that sends an operation on the ready signal is
  // served as soon as the dispatcher sees the flag.
  ReqBack(Value(true), false);
  set_login(true);
  free_orders(session_epoch_.load());
}

void TraderGateway::start() {
  if (started_.exchange(true)) return;
  if (policy_.start == SessionStart::Seed) {
    start_seeded();
    return;
  }
  console_write_line(std::string("交易API版本:") + CThostFtdcTraderApi::GetApiVersion() + "\n");
  RegisterFront();
  RegisterSpi();
  SubscribePrivateTopic();
  SubscribePublicTopic();
  Init();
  // From here on the native thread may call back.

  // The policy says which workers start; each is made and started in this order.
  const TraderWorkers& w = policy_.workers;
  auto q = exception_queue_;
  auto launch = [&q](bool wanted, std::unique_ptr<WorkThread>& slot, std::function<void()> body,
                     const char* name = nullptr) {
    if (!wanted) return;
    slot = name ? std::make_unique<WorkThread>(std::move(body), q, name)
                : std::make_unique<WorkThread>(std::move(body), q);
    slot->start();
  };
  launch(w.query_road, sendreqqry_, [this] { whilereq(); }, "TD_whilereq");
  launch(w.dispatcher, sendrsp_, [this] { checkrsp(); });
  launch(w.order_road, sendreqqry_order_, [this] { whilereq_order(); }, "TD_whilereq_order");
  launch(w.order_returns, sendOnRtnOrder_, [this] { checkOnRtnOrder(); });
  launch(w.trade_returns, sendOnRtnTrade_, [this] { checkOnRtnTrade(); });
  launch(w.quotes && quote_queue_ != nullptr, newquote_, [this] { NewQuote(); });
  launch(w.watchdog, init_queue_, [this] { init_notify(); });
  // The inlet is attached before the dispatcher starts, so that the first operation put after the
  // ready signal finds it.
  if (w.operations) operation_inlet_ = attach_operation_inlet();
  launch(w.operations, reqoperation_, [this] { ReqOperation(); });
  launch(w.snapshots, savedata_, [this] { save_data(); });
  // The shutdown thread reads every worker's handle, so it starts once all of them are set;
  // a failure reported earlier waits in the exception channel meanwhile.
  exception_ = std::make_unique<WorkThread>([this] { exception_thread_td(); });
  exception_->start();
}

// Whatever thread frees the trader, nothing of it may outlive it: the full close, never the ask.
TraderGateway::~TraderGateway() { close_and_join(); }

std::vector<WorkThread*> TraderGateway::threads() const {
  std::vector<WorkThread*> out;
  // A seeded session lists only the workers that do its work (its idle roads stay out).
  const std::vector<WorkThread*> listed =
      policy_.start == SessionStart::Seed
          ? std::vector<WorkThread*>{newquote_.get(), testquote_.get(), reqoperation_.get(), savedata_.get()}
          : std::vector<WorkThread*>{sendreqqry_.get(), sendrsp_.get(), sendOnRtnOrder_.get(), sendOnRtnTrade_.get(),
                                     newquote_.get(), reqoperation_.get(), savedata_.get()};
  for (WorkThread* w : listed)
    if (w) out.push_back(w);
  return out;
}

WorkThread* TraderGateway::worker(std::string_view attr) const {
  const std::pair<const char*, const std::unique_ptr<WorkThread>*> held[] = {
      {"sendreqqry", &sendreqqry_},         {"sendreqqry_order", &sendreqqry_order_},
      {"sendrsp", &sendrsp_},               {"sendOnRtnOrder", &sendOnRtnOrder_},
      {"sendOnRtnTrade", &sendOnRtnTrade_}, {"newquote", &newquote_},
      {"testquote", &testquote_},
      {"init_queue", &init_queue_},         {"exception", &exception_},
      {"reqoperation", &reqoperation_},     {"savedata", &savedata_}};
  for (const auto& [name, slot] : held)
    if (attr == name) return slot->get();
  return nullptr;
}

namespace {

// The internal channels in attribute order; channel() and channel_names() read the same list.
constexpr std::string_view kChannelNames[] = {"_TimeFrequency",   "_RoadOne",         "_sendReqQryqueue",
                                              "_sendReqQryqueue_order", "_sendOnRspqueue", "_OnRtnOrderqueue",
                                              "_OnRtnTradequeue", "_save_data_queue", "_exception_queue"};

}  // namespace

const std::vector<std::string>& TraderGateway::channel_names() {
  static const std::vector<std::string> names(std::begin(kChannelNames), std::end(kChannelNames));
  return names;
}

std::shared_ptr<ThreadChan> TraderGateway::channel(std::string_view attr) const {
  const std::shared_ptr<ThreadChan>* held[] = {&TimeFrequency_,   &RoadOne_,         &sendReqQryqueue_,
                                               &sendReqQryqueue_order_, &sendOnRspqueue_, &OnRtnOrderqueue_,
                                               &OnRtnTradequeue_, &save_data_queue_, &exception_queue_};
  static_assert(std::size(held) == std::size(kChannelNames));
  for (std::size_t k = 0; k < std::size(held); ++k)
    if (attr == kChannelNames[k]) return *held[k];
  return nullptr;
}

const std::vector<std::string>& TraderGateway::reply_names() {
  static const std::vector<std::string> names = {"_BackSuccFail", "_ReturnData", "_ReturnData_order"};
  return names;
}

ReplyBoard* TraderGateway::replies(std::string_view attr) {
  if (attr == "_BackSuccFail") return &BackSuccFail_;
  if (attr == "_ReturnData") return &ReturnData_;
  if (attr == "_ReturnData_order") return &ReturnData_order_;
  return nullptr;
}

// ------------------------------------------------------------------ books

Value TraderGateway::book(TraderBook which) const {
  std::lock_guard lk(data_lock_);
  const PositionBooks& p = positions_.books();
  switch (which) {
    case TraderBook::Quote: return Value(p.quotes);
    case TraderBook::Position: return Value(p.positions);
    case TraderBook::TradingParams: return Value(instruments_.trading_params);
    case TraderBook::DepthMarketData: return Value(p.depth);
    case TraderBook::ProductPropertyDict: return Value(instruments_.instruments);
    case TraderBook::AccountDict: return Value(accounting_.books().account);
    case TraderBook::PositionDict: return Value(p.summaries);
    case TraderBook::PositionDetailDict: return Value(p.details);
    case TraderBook::PositionCombineDetailDict: return Value(p.combine_details);
    case TraderBook::OrderDict: return Value(orders_.books().orders);
    case TraderBook::TradeDict: return Value(trades_.books().trades);
    case TraderBook::MiDdict: return Value(p.MiDdict);
    case TraderBook::ProductPropertyData: return instruments_.frame;
    case TraderBook::AccountData: return accounting_.books().frame;
    case TraderBook::PositionData: return p.summaries_frame;
    case TraderBook::PositionDetailData: return p.details_frame;
    case TraderBook::PositionCombineDetailData: return p.combine_frame;
    case TraderBook::OrderData: return orders_.books().frame;
    case TraderBook::TradeData: return trades_.books().frame;
    case TraderBook::CancelOrderDict: return Value(orders_.books().cancel_failures);
  }
  return Value();
}

void TraderGateway::replace_detail_twin(Value frame, Value position_profit, Value float_profit) {
  if (!frame.is_table()) throw TypeError("the position-detail twin must be a table");
  Value old;  // the replaced twin dies after the lock, not under it
  {
    std::lock_guard lk(data_lock_);
    old = std::exchange(positions_.books().details_frame, std::move(frame));
    Record& account = accounting_.books().account;
    account.set(literal_key<"PositionProfit">(), std::move(position_profit));
    account.set(literal_key<"float_profit">(), std::move(float_profit));
  }
}

std::vector<std::string> TraderGateway::unsubscribed_ids() const {
  std::lock_guard lk(data_lock_);
  const auto& ids = positions_.books().unsubscribed;
  return std::vector<std::string>(ids.begin(), ids.end());
}

// ------------------------------------------------------------------ native API wrappers

void TraderGateway::RegisterFront() {
  std::vector<char> front(TradeFrontAddr_.begin(), TradeFrontAddr_.end());
  front.push_back('\0');
  CTradeApi_.load()->RegisterFront(front.data());
}
void TraderGateway::RegisterSpi() { CTradeApi_.load()->RegisterSpi(spi()); }
void TraderGateway::SubscribePrivateTopic() { CTradeApi_.load()->SubscribePrivateTopic(PrivateTopic_); }
void TraderGateway::SubscribePublicTopic() { CTradeApi_.load()->SubscribePublicTopic(PublicTopic_); }
void TraderGateway::Init() { CTradeApi_.load()->Init(); }
int TraderGateway::Join() {
  CThostFtdcTraderApi* api = CTradeApi_.load();
  return api ? api->Join() : 0;
}
std::string TraderGateway::GetTradingDay() {
  CThostFtdcTraderApi* api = CTradeApi_.load();
  if (!api) return TradingDay();  // a seeded session's own day
  const char* d = api->GetTradingDay();
  return d ? d : "";
}
std::optional<CThostFtdcFrontInfoField> TraderGateway::GetFrontInfo() {
  CThostFtdcTraderApi* api = CTradeApi_.load();
  if (!api) return std::nullopt;  // no native API: no limits to read
  CThostFtdcFrontInfoField f{};
  api->GetFrontInfo(&f);
  return f;
}
void TraderGateway::Release() {
  {
    // The link stops first, never waiting for a send: one the API holds (a flow-control hold, a
    // write waiting for room at a front that takes no bytes) is woken and fails, so the thread
    // making it (the order send thread, or a caller sending on its own thread under
    // order_send_mu_) lets go at once. The released API stays valid as an inert shell
    // (platform/ctp/api_shells.hpp): a send that still reaches it is refused.
    std::lock_guard lk(api_mu_);
    if (CTradeApi_.load() && !released_) {
      released_ = true;
      CTradeApi_.load()->Release();
    }
  }
  // Then no order leaves on a caller's thread any more; the one woken above has let go.
  std::lock_guard lk(order_send_mu_);
  order_sends_closed_ = true;
}

void TraderGateway::exit_after_refusal() {
  // The caller is a worker the shutdown joins: it only starts the shutdown, which ends the
  // process when it is done. A shutdown already done (a close() at the same time) leaves the
  // end to this call.
  if (refused_.exchange(true)) return;  // the answer and its completion may both report it
  if (policy_.start == SessionStart::Seed) {
    // A seeded session has no shutdown thread and no native API to release: the process ends
    // from here (its ready signal went out long ago, so no False follows it).
    policy_.exit_process(1);
    return;
  }
  exit_owed_.store(true);
  try {
    exception_queue_->put(Value(Opaque{kCloseToken, "close", {}}));
  } catch (...) {
  }
  if (shutdown_done_.load() && exit_owed_.exchange(false)) end_after_refusal();
}

void TraderGateway::end_after_refusal() {
  send_end_signal();
  policy_.exit_process(1);
}

void TraderGateway::send_end_signal() {
  if (end_signal_sent_.exchange(true)) return;
  try {
    ReqBack(Value(false), false);  // the owner waiting for the ready signal learns there is none
  } catch (...) {
  }
}

// ------------------------------------------------------------------ helpers

void TraderGateway::log(const std::string& e, bool print) const {
  // One clock rule: every "now" of the books and every text a component makes or the trader hands
  // to the strategy is the policy's clock (ComponentContext::now, policy_.now). Only the daily
  // log keeps the wall clock: the day whose file a line goes to, and the stamps of the lines the
  // session writes only here about its own connection and request road, which tell when a thing
  // happened on the wire.
  // Not data_lock: a slow disk or console must not hold up the books. (A caller that holds
  // data_lock still writes under it.) The console line never waits for a stalled reader.
  std::lock_guard lk(log_mu_);
  if (print) console_write_line(e);
  logs_txt(e, logfile_, false);
}

void TraderGateway::set_login(bool on) {
  {
    // The epoch moves under the same hold as the flag: a login ended at an epoch (set_login_at)
    // never lands after the loss that ended that epoch.
    std::lock_guard lk(login_mu_);
    is_login_.store(on);
    if (!on) {
      orders_free_.store(false);
      session_epoch_.fetch_add(1);
    }
  }
  logged_in_changed(on);
}

bool TraderGateway::set_login_at(std::uint64_t epoch) {
  {
    std::lock_guard lk(login_mu_);
    if (session_epoch_.load() != epoch) return false;
    is_login_.store(true);
  }
  logged_in_changed(true);
  return true;
}

std::optional<std::uint64_t> TraderGateway::login_chain_epoch(const Value& n) const {
  if (!initialisation_request(n) || Disconnected_.load()) return std::nullopt;
  std::lock_guard lk(chain_mu_);
  if (chain_epoch_ != session_epoch_.load() || n.as_int() < chain_from_) return std::nullopt;
  return chain_epoch_;
}

void TraderGateway::logged_in_changed(bool on) {
  if (on) ever_logged_in_.store(true);
  login_cv_.notify_all();
  if (on) {
    bool holding;
    {
      std::lock_guard lk(req_mu_);
      holding = !held_for_login_.empty();
    }
    holding = holding || query_merger_.waiting();
    if (holding && sendReqQryqueue_) sendReqQryqueue_->put(road_wake());
  }
}

bool TraderGateway::wait_login() { return fg::wait_login(login_mu_, login_cv_, is_login_, stopping_); }

bool TraderGateway::wait_orders_free() { return fg::wait_login(login_mu_, login_cv_, orders_free_, stopping_); }

void TraderGateway::free_orders(std::uint64_t epoch) {
  {
    std::lock_guard lk(login_mu_);
    if (session_epoch_.load() != epoch || !is_login_.load()) return;
    orders_free_.store(true);
  }
  login_cv_.notify_all();
}

void TraderGateway::owe_ready() {
  auto mark = std::make_shared<int>(0);
  const Value item(Opaque{mark, kLoginBookedMark, {}});
  std::vector<ThreadChan*> consumers;
  for (auto [worker, chan] : {std::pair{sendOnRtnTrade_.get(), OnRtnTradequeue_.get()},
                              std::pair{sendOnRtnOrder_.get(), OnRtnOrderqueue_.get()}})
    if (worker && worker->is_alive()) consumers.push_back(chan);
  {
    std::lock_guard lk(data_lock_);
    positions_.login_picture().owe_ready(mark, static_cast<int>(consumers.size()) + 1, session_epoch_.load());
  }
  // Behind every return the callback thread put there before the last answer of the login.
  for (ThreadChan* chan : consumers) chan->put(item);
  ready_part_done(item);
}

bool TraderGateway::order_returns_read(std::chrono::nanoseconds limit) {
  WorkThread* worker = sendOnRtnOrder_.get();
  if (!worker || !worker->is_alive() || worker->is_current()) return true;
  auto mark = std::make_shared<ReadUpTo>();
  OnRtnOrderqueue_->put(Value(Opaque{mark, kReadUpToMark, {}}));
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(mark->mu);
  // In slices: a worker that ends or a trader that stops never passes the mark.
  while (!mark->passed) {
    if (stopping_.load() || !worker->is_alive() || std::chrono::steady_clock::now() >= until) return false;
    mark->cv.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  return true;
}

void TraderGateway::ask_when_booked(std::string kind, Record kw) {
  auto query = std::make_shared<std::pair<std::string, Record>>(std::move(kind), std::move(kw));
  if (!sendOnRtnTrade_ || !sendOnRtnTrade_->is_alive()) {
    sendreq(query->first, std::move(query->second));
    return;
  }
  OnRtnTradequeue_->put(Value(Opaque{query, kBookedQueryMark, {}}));
}

void TraderGateway::ready_part_done(const Value& mark) {
  if (!mark.is_object()) return;
  Value notice;
  std::optional<std::uint64_t> epoch;
  {
    std::lock_guard lk(data_lock_);
    LoginPicture& picture = positions_.login_picture();
    epoch = picture.ready_part_done(mark.as_object().ptr.get());
    if (!epoch) return;
    // Lost again before the books were whole: the next login sends its own signal.
    if (*epoch != session_epoch_.load() || !is_login_.load() || stopping_.load()) return;
    // The orders the strategy has not been told as they stand: each state is told once, and an
    // order whose returns came on during the login was told by them.
    if (picture.take_orders_notice()) {
      Record untold = orders_.books().told.untold(orders_.books().orders);
      if (!untold.empty()) notice = Value(Record{{Value("order"), Value(std::move(untold))}, {Value("return"), Value(true)}});
    }
  }
  if (!notice.is_none()) ReqBack(notice, true);
  log("\r" + now_str() + " -初始化完成\n", true);
  ready_sent_.store(true);
  // Before True: an order the strategy places on taking it finds the road free.
  free_orders(*epoch);
  ReqBack(Value(true), false);
}

const Value& TraderGateway::road_wake() {
  static const Value wake("RoadWake");
  return wake;
}

Value TraderGateway::FrontID() const {
  std::lock_guard lk(session_mu_);
  return FrontID_;
}
Value TraderGateway::SessionID() const {
  std::lock_guard lk(session_mu_);
  return SessionID_;
}
std::string TraderGateway::TradingDay() const {
  // Read on every quote: without the session's lock while the day fits the published copy.
  std::string day;
  if (trading_day_text_.read(day)) return day;
  std::lock_guard lk(session_mu_);
  return TradingDay_;
}
void TraderGateway::set_session(Value front, Value session, std::string day) {
  std::lock_guard lk(session_mu_);
  FrontID_ = std::move(front);
  SessionID_ = std::move(session);
  TradingDay_ = std::move(day);
  trading_day_text_.publish(TradingDay_);
}

void TraderGateway::set_trading_day(const std::string& day) {
  std::lock_guard lk(session_mu_);
  if (TradingDay_ != day) {
    TradingDay_ = day;
    trading_day_text_.publish(TradingDay_);
  }
}

void TraderGateway::confirm_trading_day(const std::string& day, DayWitness witness) {
  // Logged out, a login is already coming (a logout on its way, a lost link): its answer is the
  // broker's word, and a logout sent now would only end it.
  if (!is_login_.load()) return;
  // A fresh login on a link already logged in is not what a CTP front takes; a logout is, and the
  // front closes the link after it, so the login comes through the reconnection every lost link
  // goes through (authentication, login, the books' queries). A front that keeps the link has it
  // ended by the query road (renew_link).
  log(now_str() + (witness == DayWitness::AccountAnswer ? " -资金查询应答属于较晚交易日" : " -本会话的委托回报属于较晚交易日") +
          day + ",重新登录以确认交易日\n",
      true);
  sendreq("ReqUserLogout", Record{{Value("no_back"), Value(true)}});
}

CThostFtdcTraderSpi* TraderGateway::spi() {
  return relay_ ? relay_.get() : static_cast<CThostFtdcTraderSpi*>(this);
}

void TraderGateway::renew_link(std::uint64_t gen) {
  auto link_ended = [&] {
    std::lock_guard lk(req_mu_);
    return disconnect_gen_ != gen;
  };
  CThostFtdcTraderApi* next = nullptr;
  {
    // Under api_mu_, so that the shutdown's Release meets either the old API or the new one,
    // never one made after it.
    std::lock_guard api(api_mu_);
    if (released_ || stopping_.load() || link_ended()) return;
    CThostFtdcTraderApi* old = CTradeApi_.load();
    if (!old) return;
    log(now_str() + " -交易前置未断开登出后的连接,本端断开连接并重新登录\n", true);
    // The vendor API has no call that drops a link and keeps the object: a client releases it
    // and makes another. Released, the old one calls back no more (a loss it was reporting has
    // been reported by now) and refuses a send that still reaches it.
    old->Release();
    next = policy_.api_factory(flowTrader_, blsProductionMode_);
    if (!next) throw std::runtime_error("the trading API could not be created");
    std::vector<char> front(TradeFrontAddr_.begin(), TradeFrontAddr_.end());
    front.push_back('\0');
    next->RegisterFront(front.data());
    next->RegisterSpi(spi());
    next->SubscribePrivateTopic(PrivateTopic_);
    next->SubscribePublicTopic(PublicTopic_);
    // Between two order sends: an order in a native call holds this lock.
    std::lock_guard send(order_send_mu_);
    CTradeApi_.store(next);
  }
  // The loss of the released link, as the API reports any (once per outage: a loss the front
  // caused and the API reported before its release counts already). Reported before the new
  // link starts, so its connect comes after it.
  if (!Disconnected_.load()) spi()->OnFrontDisconnected(0x1001);
  std::lock_guard api(api_mu_);
  if (!released_) next->Init();
}

std::pair<std::int64_t, std::int64_t> TraderGateway::next_order_numbers() {
  std::lock_guard lk(numbers_mu_);
  const std::int64_t ref = OrderRef_.fetch_add(1) + 1;
  const std::int64_t n = nRequestID_.fetch_add(1) + 1;
  return {ref, n};
}

OrderRefSeen TraderGateway::raise_order_ref(std::int64_t ref) {
  std::int64_t cur = OrderRef_.load();
  if (ref <= cur) return OrderRefSeen::Behind;
  if (ref > kOrderRefRaiseLimit) return OrderRefSeen::TooFar;
  while (ref > cur && !OrderRef_.compare_exchange_weak(cur, ref)) {
  }
  return ref > cur ? OrderRefSeen::Raised : OrderRefSeen::Behind;
}

namespace {
const char* const kSpinner[] = {"|", "/", "—", "\\"};
}

Value TraderGateway::progresss() const {
  int s = progress_.load();
  if (s < 0) return Value(false);
  return Value(kSpinner[s]);
}

void TraderGateway::set_progresss(Value state) {
  if (state.is_str())
    for (int i = 0; i < 4; ++i)
      if (state.as_str() == kSpinner[i]) {
        progress_.store(i);
        return;
      }
  progress_.store(-1);
}

void TraderGateway::spinner_step() {
  if (is_login_.load() || Disconnected_.load() || progress_.load() < 0) return;
  // Looked at again under the log's lock: a frame is either out before the login's completion
  // line (written under it once the login flag is set) or not written at all, never after it,
  // where it would land in what the strategy prints from the ready signal on.
  std::lock_guard lk(log_mu_);
  int s = progress_.load();
  if (is_login_.load() || Disconnected_.load() || s < 0) return;
  int next = (s + 1) % 4;
  progress_.store(next);
  std::string line = "\r初始化中-";
  for (int i = 0; i < 6; ++i) {
    if (i) line += ' ';
    line += kSpinner[next];
  }
  line += "     ";
  console_write(line);
}

std::shared_ptr<OwnerChan> TraderGateway::notify_chan(std::string_view name) const {
  return fg::notify_chan(Notify_, name);
}

void TraderGateway::report_failure(const std::string& where) noexcept {
  try {
    std::string text = WorkThread::describe_current_exception(where);
    exception_queue_->put(Value(text));
  } catch (...) {
  }
}

// ------------------------------------------------------------------ front events

void TraderGateway::OnFrontConnected() {
  try {
    {
      // A new link's session begins between two order sends, never between an order's look at
      // its session (order_session_stale, after the gate) and its send: an order looked at
      // under the session before goes out ahead of this link's authentication (refused by the
      // front) or on the old link (gone: refused at the send), never under the next login. Not
      // at the loss: a send held on the lost link lets go only once the loss is handled.
      std::lock_guard send(order_send_mu_);
      set_login(false);
    }
    {
      // The login flag is down: a query taken from here on waits for this link's login.
      std::lock_guard lk(req_mu_);
      link_lost_ = false;
    }
    log(now_str() + " --交易地址连接成功,网络完成3次握手最低延时: " + format_fixed(lat_, 3) +
            " ms,等待身份认证\n",
        true);
    TimeFrequency_->clear();  // releases a waiting watchdog
    drain_send_channels("连接已重建");
    // The link is up from here: a request made from now on waits for this link's login (an
    // order made as the authentication goes out is held for the login, not answered as unsent).
    Disconnected_.store(false);
    send_initialisation("ReqAuthenticate", Record{});
  } catch (...) {
    report_failure("OnFrontConnected");
  }
}

void TraderGateway::OnFrontDisconnected(int nReason) {
  // The native API connects again once this returns: its next socket does not take a standard
  // output the script closed while the link was up.
  hold_closed_standard_descriptors();
  try {
    if (Disconnected_.load()) return;  // one line per outage
    {
      // Counted before the line and the draining: a query taken off its queue from here on is
      // answered unsent (whilereq), never sent into the link this line says is gone.
      std::lock_guard lk(req_mu_);
      ++disconnect_gen_;
      link_lost_ = true;
    }
    log(now_str() + " -交易连接失败,错误原因:" + std::to_string(nReason) + "-" + reason_text(nReason) +
            "\n",
        true);
    set_login(false);
    Disconnected_.store(true);
    drain_send_channels("连接已断开");
    bool marker = false;
    {
      std::lock_guard lk(req_mu_);
      if (!nRequestID_req_.empty()) {
        auto it = ReqID_.find(nRequestID_req_.back());
        marker = it != ReqID_.end() && it->second->flag("on_road");
      }
    }
    if (marker) RoadOne_->put(kDisconnectedMarker);
  } catch (...) {
    report_failure("OnFrontDisconnected");
  }
}

void TraderGateway::drain_send_channels(std::string_view why) {
  bool token_seen = false;
  std::vector<std::shared_ptr<RequestItem>> unsent;
  for (auto* chan : {sendReqQryqueue_.get(), sendReqQryqueue_order_.get()}) {
    bool token_here = false;
    while (auto v = chan->try_get_for(std::chrono::nanoseconds(0))) {
      if (is_exception_token(*v)) {
        token_here = true;  // the shutdown's token stays for its worker
        continue;
      }
      if (auto item = as_request_item(*v)) unsent.push_back(std::move(item));
    }
    if (token_here) {
      chan->put(kExceptionToken);
      token_seen = true;
    }
  }
  (void)token_seen;
  {
    std::lock_guard lk(req_mu_);
    for (auto& item : held_for_login_) unsent.push_back(std::move(item));
    held_for_login_.clear();
  }
  for (auto& item : query_merger_.drain()) unsent.push_back(std::move(item));
  for (const auto& item : unsent) answer_unsent(*item, why);
}

void TraderGateway::answer_unsent(const RequestItem& item, std::string_view why) {
  item.record->mark_dropped_unsent();
  if (item.wipe && item.field) item.wipe(item.field.get());  // no secret outlives the request
  // Stamped by the policy's clock: an order's caller may get this text as its answer.
  const std::string text = datetime_str(policy_.now()) + " -" + item.reqoper + ":" + std::string(why) +
                           ",请求未发送,nRequestID:" + std::to_string(item.n) +
                           ",参数:" + capped_repr(Value(item.record->snapshot())) + "\n";
  if (!item.record->flag("no_log")) {
    try {
      log(text, false);
    } catch (...) {
    }
  }
  if (item.reqfunc == "ReqQry")
    BackSuccFail_.post(item.n, Value());
  else
    reply_unsent(item, text, std::string(why));
  finish_request(item.n);
}

void TraderGateway::reply_unsent(const RequestItem& item, const std::string& text, const std::string& reason) {
  // What the order held for the checks of the orders after it is let go before its caller hears.
  if (item.reqfunc == "OrderInsert") orders_.order_not_sent(*item.record);
  const bool taken = item.record->flag("wait_return") && ReturnData_order_.post(item.n, Value(text));
  // Nobody took the text: the caller of an order may hold its order_id in the pending form.
  if (!taken && item.reqfunc == "OrderInsert") orders_.order_unsent(item.record->snapshot(), "报单未发送:" + reason);
}

// ------------------------------------------------------------------ watchdog and shutdown

void TraderGateway::init_notify() {
  Value token(1);
  if (TimeFrequency_->try_put_for(token, runtime_settings().duration(RuntimeSettings::ConnectTimeout)))
    return;
  if (stopping_.load()) return;
  const std::string text = now_str() + " -交易连接超时,请检查网络\n";
  log(text, true);
  exception_queue_->put(Value(text));
}

void TraderGateway::mark_stopping() {
  {
    std::lock_guard lk(login_mu_);
    stopping_.store(true);
  }
  login_cv_.notify_all();
}

void TraderGateway::begin_stop() {
  mark_stopping();
  BackSuccFail_.close();
  ReturnData_.close();
  ReturnData_order_.close();
  TimeFrequency_->clear();  // a waiting watchdog completes its put
}

void TraderGateway::stop_workers_tokens() {
  // Once: a second round (close() after ask_stop(), or after a shutdown still under way) would
  // leave tokens in the channels, the owner's operation channel among them.
  if (tokens_sent_.exchange(true)) return;
  owner_puts_stop_.request_stop();  // first: a worker stuck in such a put holds up a token's put
  struct Row {
    WorkThread* worker;
    std::function<void()> put;
  };
  const Row rows[] = {
      {sendreqqry_.get(), [this] { sendReqQryqueue_->put(kExceptionToken); }},
      {sendrsp_.get(), [this] { sendOnRspqueue_->put(kExceptionToken); }},
      {sendOnRtnOrder_.get(), [this] { OnRtnOrderqueue_->put(kExceptionToken); }},
      {sendOnRtnTrade_.get(), [this] { OnRtnTradequeue_->put(kExceptionToken); }},
      {newquote_.get(), [this] { quote_queue_->put(kExceptionToken); }},
      {testquote_.get(),
       [this] {
         replay_stop_source_.request_stop();
         replay_stop_->put(kExceptionToken);
       }},
      {reqoperation_.get(), [this] { dispatch_queue_->put(kExceptionToken); }},
      // The order road and the snapshot writer stop too, so that nothing outlives the trader.
      {sendreqqry_order_.get(), [this] { sendReqQryqueue_order_->put(kExceptionToken); }},
      {savedata_.get(), [this] { save_data_queue_->put(kExceptionToken); }},
  };
  for (const Row& r : rows) {
    if (!r.worker || !r.worker->is_alive()) continue;
    try {
      r.put();
    } catch (const std::exception& e) {
      try {
        log(now_str() + " -停止信号未送达:" + e.what() + "\n", true);
      } catch (...) {
      }
    }
  }
}

void TraderGateway::exception_thread_td() {
  const Value item = exception_queue_->get();
  if (!is_close_request(item)) {
    const std::string text =
        "\n" + now_str() + "------------------------------+\n" + str(item) + "\n";
    try {
      log(text, true);
    } catch (...) {
    }
  }
  stop_workers_tokens();
  if (QVexception_queue_) {
    try {
      QVexception_queue_->put(kExceptionToken);
    } catch (const std::exception& e) {
      try {
        log(now_str() + " -停止信号未送达:" + e.what() + "\n", true);
      } catch (...) {
      }
    }
  }
  // The waits of the workers end now: every waiting caller is answered as failed. The link
  // stops before any road is joined, so a send it holds is woken and fails instead of being
  // waited out (up to the send deadline at a front that takes no bytes). The order road then
  // answers what it holds, as not sent, and takes its token; what reached its channel behind
  // the token is answered here. The reply boards close only after that, or a caller waiting for
  // such an order would get nothing.
  mark_stopping();
  Release();
  if (sendreqqry_order_) {
    try {
      sendreqqry_order_->join();
    } catch (const std::logic_error&) {
    }
  }
  order_road_ended_.store(true);
  answer_left_on_order_road();
  begin_stop();
  RoadOne_->put(kExceptionToken);
  try {
    log_json();
  } catch (const std::exception& e) {
    try {
      log(now_str() + " -PositionTest.json写入失败:" + e.what() + "\n", true);
    } catch (...) {
    }
  }
  Join();
  console_write_line("交易接口释放");
  shutdown_done_.store(true);
  if (exit_owed_.exchange(false)) {
    end_after_refusal();
  } else if (!ready_sent_.load()) {
    // Stopped before its first ready signal (a close() in a login override, the watchdog, a
    // close() from another thread): the owner waiting for that signal gets the end one instead.
    send_end_signal();
  }
}

void TraderGateway::answer_left_on_order_road() {
  while (std::optional<Value> v = sendReqQryqueue_order_->try_get_for(std::chrono::nanoseconds(0)))
    if (std::shared_ptr<RequestItem> item = as_request_item(*v)) answer_unsent(*item, "交易接口已停止");
}

void TraderGateway::log_json() {
  namespace fs = std::filesystem;
  const std::string path = (fs::path(logfile_) / "PositionTest.json").string();
  Record obj;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string problem;
    try {
      Value v = json_loads(ss.str());
      if (v.is_map())
        obj = std::move(v.as_map());
      else
        problem = "not one JSON object";
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (!problem.empty()) {
      try {
        log(now_str() + " -PositionTest.json无法读取,已重写:" + problem + "\n", false);
      } catch (...) {
      }
    }
  }
  {
    std::lock_guard lk(data_lock_);
    obj.set(Value("Position"), Value(positions_.books().positions));
    obj.set(Value("MiDdict"), Value(positions_.books().MiDdict));
    obj.set(Value("Account"), Value(accounting_.books().account));
  }
  const std::string text = json_dumps(Value(std::move(obj)), true, 4);
  // A temporary name of its own: two traders of one folder (or a crash's leftover) never share it.
  try {
    books::replace_file(path, text);
  } catch (const std::system_error& e) {
    throw FileError(e.code(), "cannot replace " + path, path);
  }
}

void TraderGateway::ask_stop() {
  std::unique_lock lk(close_mu_, std::try_to_lock);
  if (!lk.owns_lock() || closed_.load()) return;  // a close() under way stops everything itself
  // From here on nothing new is sent: an order its caller makes right after this close() (in
  // the same put, say) is answered as not sent, never sent before the shutdown gets to it.
  mark_stopping();
  if (exception_ && exception_->is_alive()) {
    // The shutdown as close() starts it: the order road's callers are answered before the reply
    // boards close, and the native API is released on the shutdown thread, never on the asker's.
    try {
      exception_queue_->put(Value(Opaque{kCloseToken, "close", {}}));
      return;
    } catch (...) {
    }
  }
  begin_stop();
  stop_workers_tokens();
}

bool TraderGateway::on_own_thread() const noexcept {
  if (in_callback_of(this)) return true;
  for (const auto* w : {&sendreqqry_, &sendreqqry_order_, &sendrsp_, &sendOnRtnOrder_, &sendOnRtnTrade_, &newquote_,
                        &testquote_, &init_queue_, &exception_, &reqoperation_, &savedata_})
    if (*w && (*w)->is_current()) return true;
  return false;
}

void TraderGateway::close() {
  // A put into an owner's channel or a callback override on one of our threads that closes the
  // trader: joined here, that thread would wait for itself, and the owner's own close() after it.
  if (on_own_thread()) {
    ask_stop();
    return;
  }
  close_and_join();
}

void TraderGateway::close_and_join() {
  std::lock_guard lk(close_mu_);
  if (closed_.load()) return;
  closed_.store(true);
  mark_stopping();  // nothing new is sent from here on (see ask_stop)
  if (exception_ && exception_->is_alive()) {
    try {
      exception_queue_->put(Value(Opaque{kCloseToken, "close", {}}));
    } catch (...) {
    }
  }
  if (exception_) {
    try {
      exception_->join();
    } catch (const std::logic_error&) {
      // never started, or close() runs on the shutdown thread
    }
  }
  // Whatever happened before (a shutdown already done, or a start that failed half-way), every
  // wait ends now.
  begin_stop();
  if (RoadOne_) RoadOne_->put(kExceptionToken);
  if (!exception_ || !shutdown_done_.load()) {
    stop_workers_tokens();
    Release();
  }
  for (WorkThread* w : {sendreqqry_.get(), sendreqqry_order_.get(), sendrsp_.get(),
                        sendOnRtnOrder_.get(), sendOnRtnTrade_.get(), newquote_.get(), testquote_.get(),
                        init_queue_.get(), reqoperation_.get(), savedata_.get()}) {
    if (!w) continue;
    try {
      w->join();
    } catch (const std::logic_error&) {
    }
  }
  // The dispatcher closed its inlet as it ended; one whose dispatcher never ran is closed here,
  // so no later put of the owner reaches this trader.
  if (operation_inlet_) operation_inlet_->close();
  // A request put on the channel after its dispatcher ended, or its stop token put after the
  // dispatcher had left on its own: answered, or taken away from the owner's channel.
  answer_left_on_channel();
  later_answers_.stop();
  // Every thread that could sign in again is gone (workers joined, the native API released):
  // the secrets leave the trader's memory, the spare capacity of their buffers included.
  {
    std::lock_guard lk(api_mu_);
    for (std::string* secret : {&Password_, &AuthCode_}) {
      explicit_bzero(secret->data(), secret->capacity());
      secret->clear();
    }
  }
}

}  // namespace fg
