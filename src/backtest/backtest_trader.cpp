// The back-test trader's host: the gateway under the back-test policy, its seed and its hooks.
#include "backtest/backtest_trader.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "backtest/data_checks.hpp"
#include "backtest/watched_chan.hpp"
#include "core/literal_key.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/console_writer.hpp"
#include "platform/records/record_kinds.hpp"
#include "trader/common/instruments.hpp"
#include "trader/common/marked_book.hpp"
#include "trader/common/trader_policy.hpp"
#include "trader/positions/depth_rules.hpp"

namespace fg {

namespace {

const Value kReturn("return");
const Value kInstrumentID("InstrumentID");

// An option's cost fields that its rate look-ups read from the record: without them a look-up
// would have to ask a front that a back-test does not have.
const char* const kOptionFields[] = {"FixedMargin", "OpenRatioByMoney"};

// Refuses, before anything is built, an option whose record cannot answer its rate look-ups.
void check_option_fields(const Record& infos) {
  for (const auto& [key, fields] : infos) {
    const Record& f = fields.as_map();
    const Value* type = f.find(Value("OptionsType"));
    if (!type || !books::is_option_type(*type)) continue;
    for (const char* field : kOptionFields)
      if (!f.contains(Value(field)))
        throw std::invalid_argument("option " + repr(key) + " lacks " + field +
                                    ": a back-test option needs it in its fields");
  }
}

// The rates every plain instrument's position and fee look-ups read from its record, and the
// further fields an option's read.
const char* const kRateFields[] = {"OpenRatioByMoney", "OpenRatioByVolume"};
const char* const kMoreOptionFields[] = {"MiniMargin",          "Royalty",
                                         "ExchFixedMargin",     "ExchMiniMargin",
                                         "CloseRatioByMoney",   "CloseRatioByVolume",
                                         "CloseTodayRatioByMoney", "CloseTodayRatioByVolume",
                                         "StrikeRatioByMoney",  "StrikeRatioByVolume"};

// Refuses, before anything is built, a record the seed could not read, by instrument and field
// as the data checks refuse a frame by frame and column: a plain instrument without its rates,
// an option without its cost fields, a combination whose leg has no record (its position reads
// its legs' rates). A combination's own rates are not read there.
void check_seed_fields(const Record& infos) {
  for (const auto& [key, fields] : infos) {
    const Record& f = fields.as_map();
    if (key.is_str() && books::is_combination(key.as_str())) {
      for (const std::string& leg : books::distinct_legs(key.as_str()))
        if (!infos.contains(Value(leg)))
          throw std::invalid_argument("combination " + repr(key) + " has no record of its leg " + repr(Value(leg)) +
                                      " (a back-test combination needs a record of each leg in symbol_infos)");
      continue;
    }
    for (const char* field : kRateFields)
      if (!f.contains(Value(field)))
        throw std::invalid_argument("instrument " + repr(key) + " has no " + field +
                                    " (a back-test instrument needs OpenRatioByMoney and OpenRatioByVolume, its "
                                    "margin rate and the fee of a lot)");
    const Value* type = f.find(Value("OptionsType"));
    if (!type || !books::is_option_type(*type)) continue;
    for (const char* field : kMoreOptionFields)
      if (!f.contains(Value(field)))
        throw std::invalid_argument("option " + repr(key) + " lacks " + field +
                                    ": a back-test option needs it in its fields");
  }
}

bool zero_or_null(const Value* v) { return !v || v->is_none() || (v->is_number() && v->as_float() == 0.0); }

// `f`, keeping `token` alive for as long as any copy of it is.
template <class R, class... A>
std::function<R(A...)> holding(std::function<R(A...)> f, const std::shared_ptr<void>& token) {
  if (!f) return f;
  return [f = std::move(f), token](A... a) { return f(std::forward<A>(a)...); };
}

}  // namespace

std::unique_ptr<BackTestTrader> BackTestTrader::create(BackTestTraderArgs a) {
  if (!a.store) throw std::invalid_argument("a back-test trader needs its back-test data");
  // Quote notices, and the end notice with them, go to the owner's quote channel only beside a
  // return channel, as the live trader routes them (ReqBack): a quote channel given alone would
  // get nothing, and a get on it without a time-out would wait for ever.
  {
    bool quotes = false, returns = false;
    for (const auto& [name, chan] : a.Notify) {
      if (name == "quote_queue" && chan) quotes = true;
      if (name == "rtn_queue" && chan) returns = true;
    }
    if (quotes && !returns)
      throw std::invalid_argument(
          "Notify['quote_queue'] is given without Notify['rtn_queue']: quote notices and the end notice reach "
          "the quote channel only beside a return channel, so a get on it would wait for ever; give "
          "Notify['rtn_queue'] too, or leave 'quote_queue' out");
  }
  // Data off the recorded format would give wrong results without a word: refused here, by name.
  check_backtest_data(*a.store);
  {
    const Record infos = a.store->symbol_infos();
    check_option_fields(infos);
    check_seed_fields(infos);
  }
  std::unique_ptr<BackTestTrader> t(new BackTestTrader());
  t->store_ = a.store;
  t->report_ = std::move(a.report);
  BackTestTrader* self = t.get();
  t->builder_ = std::this_thread::get_id();

  auto unbounded_thread_chan = [](const std::shared_ptr<OwnerChan>& c) {
    const auto* t = dynamic_cast<const ThreadOwnerChan*>(c.get());
    return t && t->chan()->maxsize() == 0;
  };
  t->steps_in_asks_ = true;
  for (const auto& [name, chan] : a.Notify)
    if (chan && !unbounded_thread_chan(chan)) t->steps_in_asks_ = false;
  for (const auto& chan : a.MarketDataqueue)
    if (chan && !unbounded_thread_chan(chan)) t->steps_in_asks_ = false;
  // A channel of the owner's own whose put raises ends the run (channel_failed): the notices it
  // lost would leave the strategy waiting for a row that never comes.
  const auto failed = [self](const std::string& text) { self->channel_failed(text); };
  const auto end_notice = [self](bool delivered, const std::string& kind) { self->end_notice_failed(delivered, kind); };
  for (auto& [name, chan] : a.Notify) chan = watched(std::move(chan), failed, end_notice);
  for (auto& chan : a.MarketDataqueue) chan = watched(std::move(chan), failed, end_notice);
  t->replays_ = a.quote_queue != nullptr;

  TraderGatewayArgs g;
  // The identity stays empty whatever the owner was given: no broker is reached.
  g.PrivateTopic = a.PrivateTopic;
  g.PublicTopic = a.PublicTopic;
  g.FTDmaxsize = std::move(a.FTDmaxsize);
  g.Reqqueue = std::move(a.Reqqueue);
  g.Notify = std::move(a.Notify);
  g.MarketDataqueue = std::move(a.MarketDataqueue);
  g.Subscribequeue = std::move(a.Subscribequeue);
  g.quote_queue = std::move(a.quote_queue);
  g.QVexception_queue = std::move(a.QVexception_queue);
  g.s = std::move(a.s);
  g.flowfile = std::move(a.flowfile);
  g.ProductionMode = a.ProductionMode;
  g.read_outer_item = std::move(a.read_outer_item);
  g.outer_item_send = std::move(a.outer_item_send);
  g.policy = backtest_policy();
  g.policy.now = std::move(a.now);
  g.policy.exit_process = std::move(a.exit_process);
  g.policy.seed = [self] { self->seed(); };
  g.policy.quote_snapshot = [self](const std::string& id) { return self->quote_snapshot(id); };
  g.policy.order_entry = [self](Record& request) { return insert_order(*self->desk_, request); };
  g.policy.new_trading_day = [self](const Record& quote, const Record& account, const std::string& day) {
    return self->day_row(quote, account, day);
  };
  g.policy.item_done = [self](bool) { self->item_done(); };
  g.policy.replay = [self](std::stop_token stop) { self->run_replay(std::move(stop)); };
  t->console_ = std::move(a.console);
  t->gateway_ = TraderGateway::build(std::move(g));
  TraderGateway& gw = *t->gateway_;
  std::function<void(const Record&)> push = std::move(a.push_draw_data);
  if (!push) push = [store = t->store_](const Record& point) { store->add_point(point); };
  t->push_draw_data_ = push;
  t->desk_ = std::make_unique<FillDesk>(FillDesk{
      gw.component_context(), gw.instrument_book(), gw.accounting(), gw.positions(), gw.orders(), gw.trades(),
      [&gw] { return gw.next_order_numbers(); }, t->results_,
      [store = t->store_] { return store->draw_line(); }, std::move(push), [&gw] { return gw.closed(); },
      // Ended once the end notice is due, or at once when a channel of the owner's failed: the
      // run is over there, and an order after it would enter the report or not as threads fall.
      [self] { return self->ended_ || self->channel_failed_.load(); },
      [self](const std::string& id) { return self->unpriced(id); }});
  t->gateway_->start();  // on failure the gateway's destructor stops whatever had started
  t->built_.store(true);
  return t;
}

BackTestTrader::~BackTestTrader() { close(); }

void BackTestTrader::close() {
  caller_stop_.request_stop();
  if (!gateway_) return;
  if (on_report_thread(this)) {
    // The replay's worker waits for this very thread: joined here, neither would end.
    gateway_->ask_stop();
    return;
  }
  // The Python objects the report's calls hold are let go of by the binding's close() once the
  // report has ended (python_loans.hpp), the depth that knows they are Python's.
  gateway_->close();
}

void BackTestTrader::channel_failed(const std::string& text) {
  // The first failure ends the run; a later one goes on to its caller alone.
  if (channel_failed_.exchange(true)) return;
  // The log says what follows: a report only where a replay is to make one. In the construction
  // the error leaves the constructor and nothing runs; without a quote channel nothing is
  // replayed; once the report is made there is none to come. Only a put on the constructing
  // thread fails the construction: the quote engine may put (and fail) between the login flag
  // and create()'s return, and that run goes on to its report.
  bool reported = false;
  {
    std::lock_guard lk(replay_mu_);
    reported = reported_;
  }
  const bool constructing = !built_.load() && std::this_thread::get_id() == builder_;
  const char* what = constructing              ? ",回测接口未能建成,不回测也不生成结果报告:"
                     : replays_ && !reported ? ",回测就此结束并生成结果报告:"
                                             : ":";
  try {
    gateway_->log(now_str() + " -回测推送通道出错" + what + text + "\n", true);
  } catch (...) {
    // the run ends all the same
  }
  std::stop_source run;
  {
    std::lock_guard lk(replay_mu_);
    run = run_stop_;
  }
  run.request_stop();  // outside replay_mu_: the waits woken by it take that lock
}

void BackTestTrader::end_notice_failed(bool delivered, const std::string& kind) {
  const std::string text =
      delivered ? " -回测结束通知放入策略的通道" + kind + "时其put出错,已用其标准通道类的put放入\n"
                : " -回测结束通知未能放入策略的通道" + kind + "(其put出错),在该通道上等待的get收不到结束通知\n";
  try {
    gateway_->log(now_str() + text, true);
  } catch (...) {
    // the notice's fate is the caller's to act on
  }
}

void BackTestTrader::seed() {
  TraderGateway& g = *gateway_;
  const Record infos = store_->symbol_infos();

  // Instruments: a blank record with the given fields, then the key as InstrumentID (the key
  // wins over a field of another value), in the table's order.
  Record instruments;
  List ids;
  instruments.reserve(infos.size());
  for (const auto& [key, fields] : infos) {
    Record rec = blank_record(RecordKind::InstrumentProperty);
    rec.update(fields.as_map());
    rec.set(kInstrumentID, key);
    instruments.set(key, Value(std::move(rec)));
    ids.push_back(key);
  }
  {
    std::lock_guard lk(g.data_lock());
    g.instrument_book().instruments = std::move(instruments);
    g.positions().mark(MarkedBook::Instruments);
  }
  g.ReqBack(Value(Record{{Value("instruments"), Value::set(ids)}, {kReturn, Value(true)}}), true);

  // Flat positions from the trader's own builder, each over a blank position record.
  Record positions;
  positions.reserve(ids.size());
  for (const Value& id : ids) {
    if (!id.is_str()) throw TypeError("an instrument id must be a text, not " + std::string(id.type_name()));
    Record rec = blank_record(RecordKind::Position);
    rec.update(g.positions().build_position(id.as_str(), true));
    positions.set(id, Value(std::move(rec)));
  }
  Value notice;
  {
    std::lock_guard lk(g.data_lock());
    g.positions().books().positions = std::move(positions);
    g.positions().mark(MarkedBook::Positions);
    notice = Value(Record{{Value("pos"), Value(g.positions().books().positions)}, {kReturn, Value(true)}});
  }
  g.ReqBack(notice, true);

  // The account, seeded with the starting capital.
  const Value balance = store_->balance();
  Record account = blank_record(RecordKind::Account);
  account.update(Record{{Value("Balance"), balance},
                        {Value("Available"), balance},
                        {Value("PreBalance"), balance},
                        {Value("PositionProfit"), Value(0.0)},
                        {Value("float_profit"), Value(0.0)},
                        {Value("CloseProfit"), Value(0.0)},
                        {Value("CurrMargin"), Value(0.0)},
                        {Value("risk_ratio"), Value(0.0)}});
  {
    std::lock_guard lk(g.data_lock());
    g.accounting().books().account = account;
  }
  g.ReqBack(Value(Record{{Value("account"), Value(account)}, {kReturn, Value(true)}}), true);

  // The first result row: the account, a blank order, and no fill time, win or profit yet.
  Record row = account;
  row.update(blank_record(RecordKind::Order));
  row.set(Value("ctp_datetime"), Value());
  row.set(Value("win"), Value());
  row.set(Value("profit"), Value());
  results_.append(std::move(row));
}

namespace {

// Python's round(x, n) of a figure: a float half-even on its exact double, an int as it is.
Value rounded_figure(const Value& v, int n) { return v.is_float() ? Value(py_round(v.as_float(), n)) : v; }

}  // namespace

std::function<void()> BackTestTrader::day_row(const Record& quote, const Record& account, const std::string& day) {
  const Value when = quote.contains(literal_key<"datetime">()) ? quote.at(literal_key<"datetime">()) : Value();
  // The account, a blank order over it, then the day's own entries (the account's accumulated
  // fee is not carried into a day row).
  results_.append(account, blank_record(RecordKind::Order),
                  Record{{literal_key<"ctp_datetime">(), when},
                         {literal_key<"Direction">(), Value("")},
                         {literal_key<"CombOffsetFlag">(), Value("")},
                         {literal_key<"win">(), Value()},
                         {literal_key<"profit">(), Value(0.0)},
                         {kInstrumentID, quote.at(kInstrumentID)},
                         {literal_key<"Commission">(), Value(0.0)},
                         {literal_key<"TradingDay">(), Value(day)}});
  if (!store_->draw_line() || !push_draw_data_) return {};
  Record point{{literal_key<"current_datetime">(), when},
               {literal_key<"current_balance">(), rounded_figure(account.at(literal_key<"Balance">()), 2)},
               {literal_key<"pre_balance">(), rounded_figure(account.at(literal_key<"PreBalance">()), 2)},
               {literal_key<"current_risk_ratio">(), rounded_figure(account.at(literal_key<"risk_ratio">()), 4)}};
  return [push = push_draw_data_, point = std::move(point)] { push(point); };
}

void BackTestTrader::item_done() {
  items_done_.fetch_add(1, std::memory_order_seq_cst);
  // A waiter counts itself before it looks at the count: one that saw it short is woken here.
  if (items_waiters_.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard lk(replay_mu_); }
  replay_cv_.notify_all();
}

bool BackTestTrader::wait_items_done(std::uint64_t n, std::chrono::steady_clock::time_point deadline,
                                     std::stop_token stop) {
  if (items_done_.load(std::memory_order_acquire) >= n) return true;
  items_waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool done;
  {
    std::unique_lock lk(replay_mu_);
    done = replay_cv_.wait_until(lk, stop, deadline, [&] { return items_done_.load(std::memory_order_seq_cst) >= n; });
  }
  items_waiters_.fetch_sub(1, std::memory_order_relaxed);
  return done;
}

void BackTestTrader::end_row(const Record& last) {
  TraderGateway& g = *gateway_;
  Record account;
  {
    std::lock_guard lk(g.data_lock());
    account = g.accounting().books().account;
  }
  // Pushed at once: no lock is held here.
  if (const std::function<void()> point = day_row(last, account, g.TradingDay())) point();
}

bool BackTestTrader::claim_replay() {
  std::lock_guard lk(replay_mu_);
  if (replay_begun_) return false;
  replay_begun_ = true;
  return true;
}

void BackTestTrader::run_replay(std::stop_token stop) {
  if (claim_replay()) replay_claimed(std::move(stop));
}

Record BackTestTrader::replay_here() {
  if (!gateway_->quote_channel())
    throw std::runtime_error("backtest_quote: the trader was built without a quote channel, so no quote "
                             "engine would take the replayed rows");
  if (!claim_replay()) {
    std::lock_guard lk(replay_mu_);
    throw std::runtime_error(reported_ ? "backtest_quote: the replay has run (it runs once per trader)"
                                       : "backtest_quote: the replay is running (it runs once per trader)");
  }
  replay_claimed(caller_stop_.get_token());
  return summary();
}

Record BackTestTrader::replay_claimed(std::stop_token stop) {
  TraderGateway& g = *gateway_;
  ReplayDesk desk;
  desk.store = store_;
  desk.quote_queue = g.quote_channel();
  // The owner gets quote notices only where it gave 'rtn_queue' too (ReqBack): without it nothing
  // is pushed, and the replay waits for the engine and the owner's requests alone.
  if (g.notify_channel("rtn_queue")) desk.owner_quotes = g.notify_channel("quote_queue");
  desk.steps_in_asks = steps_in_asks_;
  desk.wait_engine = [this](std::uint64_t n, std::chrono::steady_clock::time_point deadline, std::stop_token s) {
    return wait_items_done(n, deadline, std::move(s));
  };
  desk.wait_requests = [&g](std::chrono::steady_clock::time_point deadline, std::stop_token s) {
    return g.wait_requests_answered(deadline, std::move(s));
  };
  desk.end_row = [this](const Record& last) { end_row(last); };
  desk.failed = [this] { return channel_failed_.load(); };
  desk.end_orders = [this, &g] {
    // Under data_lock: a fill under way completes (its row in the book) before the flag is up.
    std::lock_guard lk(g.data_lock());
    ended_ = true;
  };
  desk.tag = this;
  desk.result_rows = [this] { return results_.rows(); };
  // Every copy of the hooks the replay hands on (its own, the report thread's) holds the token:
  // the report counts as running until the last is gone, a hook left at the report wait included,
  // so the data object stays lent to the hooks after it (report_running).
  const auto in_use = std::make_shared<char>();
  {
    std::lock_guard lk(replay_mu_);
    hooks_in_use_ = in_use;
  }
  desk.hooks = report_;
  desk.hooks.risk_metrics = holding(std::move(desk.hooks.risk_metrics), in_use);
  desk.hooks.finish_backtest = holding(std::move(desk.hooks.finish_backtest), in_use);
  desk.hooks.close_chart = holding(std::move(desk.hooks.close_chart), in_use);
  // The report's thread may outlive the trader (a hook still running at close()): its log holds
  // the folder, not the trader.
  desk.log = [folder = g.logfile()](const std::string& line) {
    console_write_line(line);
    try {
      logs_txt(line, folder, false);
    } catch (const std::exception&) {
      // the console has the line
    }
  };
  desk.console = console_;
  // Reported however the replay ends: a failure reaches the worker, which logs it.
  struct Done {
    BackTestTrader& t;
    Record summary;
    ~Done() {
      {
        std::lock_guard lk(t.replay_mu_);
        t.summary_ = std::move(summary);
        t.reported_ = true;
      }
      t.replay_cv_.notify_all();
    }
  } done{*this, {}};
  // The replay's waits end on a stop, or once a channel of the owner's failed (channel_failed).
  std::stop_source run;
  {
    std::lock_guard lk(replay_mu_);
    run_stop_ = run;
  }
  if (channel_failed_.load()) run.request_stop();
  std::stop_callback relay(stop, [run]() mutable { run.request_stop(); });
  try {
    done.summary = replay(desk, run.get_token());
  } catch (const std::exception& e) {
    // Nothing reads the worker's error channel in a back-test: the failure is logged here.
    g.log(now_str() + " -回测行情回放出错:" + e.what() + "\n", true);
    throw;
  }
  return done.summary;
}

Record BackTestTrader::summary() const {
  std::lock_guard lk(replay_mu_);
  return summary_;
}

bool BackTestTrader::wait_report(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(replay_mu_);
  return replay_cv_.wait_until(lk, deadline, [this] { return reported_; });
}

bool BackTestTrader::report_running() const {
  std::lock_guard lk(replay_mu_);
  return (replay_begun_ && !reported_) || !hooks_in_use_.expired();
}

bool BackTestTrader::shown(const std::string& id, const Record& row) const {
  if (replays_) {
    TraderGateway& g = *gateway_;
    std::lock_guard lk(g.data_lock());
    return g.positions().quote_taken(id);
  }
  const Value* when = row.find(literal_key<"datetime">());
  if (!when || !when->is_datetime()) return true;
  const Value axis = store_->union_time();
  if (!axis.is_table() || axis.as_table()->height() == 0 || !axis.as_table()->has_column("datetime")) return true;
  const Value start = axis.as_table()->cell(0, "datetime");
  return !start.is_datetime() || when->as_datetime().micros <= start.as_datetime().micros;
}

std::string BackTestTrader::unpriced(const std::string& id) const {
  const std::optional<Record> row = store_->first_row(id);
  if (!row) return "(回测数据中没有它的行情)";
  if (!shown(id, *row)) return "(回放尚未到它的第一行行情" + str(row->at(literal_key<"datetime">())) + ")";
  return {};
}

Value BackTestTrader::quote_snapshot(const std::string& id) {
  TraderGateway& g = *gateway_;
  std::optional<Record> row = store_->first_row(id);
  // Its first row not replayed yet: no quote, as for an instrument the data set lacks.
  if (row && !shown(id, *row)) row.reset();
  Record quote = blank_record(RecordKind::Quote);
  if (!row) {
    quote.set(kInstrumentID, Value(id));
  } else {
    quote.update(*row);
    Record instrument;
    {
      std::lock_guard lk(g.data_lock());
      instrument = g.instrument_book().instruments.at(quote.at(kInstrumentID)).as_map();
    }
    const Value& multiple = instrument.at(Value("VolumeMultiple"));
    const Value& tick = instrument.at(Value("PriceTick"));
    const Value& type = instrument.at(Value("OptionsType"));
    quote.set(Value("price_decs"), Value(static_cast<long long>(books::price_decs(tick))));
    // No combination class here: a combination's quote is classed as a future.
    const Value cls = type == Value("1") || type == Value(1)   ? Value("CALL")
                      : type == Value("2") || type == Value(2) ? Value("PUT")
                                                               : Value("FUTURE");
    quote.set(Value("ins_class"), cls);
    const Value* volume = quote.find(Value("Volume"));
    const Value* turnover = quote.find(Value("Turnover"));
    double average = std::nan("");
    if (!zero_or_null(volume) && !zero_or_null(turnover)) {
      const double vm = multiple.as_float();
      if (vm == 0.0) throw std::invalid_argument("float division by zero (VolumeMultiple of " + id + " is 0)");
      average = turnover->as_float() / volume->as_float() / vm;
    }
    quote.set(Value("AveragePrice"), Value(average));
  }
  return Value(std::move(quote));
}

}  // namespace fg
