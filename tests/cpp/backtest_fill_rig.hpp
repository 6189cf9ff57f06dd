// The four trader components under the back-test policy on a context of their own (no trader,
// no threads): a fixed clock, an account seeded as a back-test seeds it, quotes already cached,
// and every notice, snapshot token, equity point, sent request and drawn number recorded in the
// order it happened, so the back-test order entry can be driven straight from a test or a
// benchmark.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backtest/order_fill.hpp"
#include "backtest/result_book.hpp"
#include "core/value.hpp"
#include "platform/records/record_kinds.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/trader_policy.hpp"
#include "trader/orders/orders.hpp"
#include "trader/positions/positions.hpp"
#include "trader/trades/trades.hpp"

namespace fgtest {

struct FillRig {
  // One entry per thing that left the back-test order entry, in order: "pos", "account", "order",
  // "trade" (notices), "token:trade", "token:order", "draw".
  std::vector<std::string> events;
  std::vector<fg::Value> notices;
  std::vector<fg::Record> points;
  std::vector<std::string> sent;  // requests the components tried to send: none under the policy
  bool keep = true;               // false: notices and events are counted, not kept (benchmarks)
  std::size_t pushed = 0;
  bool draw = true;
  // Whether data_lock was free (seen from another thread) at every notice and equity point.
  bool lock_free_outside = true;
  bool check_lock = false;
  std::int64_t order_ref = 0, request_no = 0;
  std::string trading_day;  // what the quote engine last set as the trader's trading day
  std::vector<std::string> logged;  // log lines, in order

  std::recursive_mutex lock;
  fg::TraderPolicy policy = fg::backtest_policy();
  fg::books::SysClock::time_point now = fg::books::SysClock::from_time_t(1709602205);  // 2024-03-05 09:30:05 +08
  fg::InstrumentBook instruments;
  std::unique_ptr<fg::Accounting> accounting;
  std::unique_ptr<fg::Positions> positions;
  std::unique_ptr<fg::Orders> orders;
  std::unique_ptr<fg::Trades> trades;
  fg::ResultBook results;
  std::unique_ptr<fg::FillDesk> desk;

  explicit FillRig(double balance = 20000.0) {
    fg::ComponentContext c;
    c.lock = &lock;
    c.policy = &policy;
    c.now = [this] { return now; };
    c.send = [this](std::string_view kind, fg::Record kw) {
      sent.emplace_back(kind);
      return std::make_shared<fg::RequestRecord>(std::move(kw));
    };
    c.wait_outcome = [](const fg::RequestRef&, std::chrono::steady_clock::time_point) { return std::optional<fg::Value>(); };
    c.wait_answer = [](const fg::RequestRef&, std::chrono::nanoseconds) { return std::optional<fg::Value>(); };
    c.log = [this](const std::string& line, bool) { logged.push_back(line); };
    c.notify = [](const fg::Value&, bool) {};
    c.push = [this](fg::Value v) {
      seen_outside();
      ++pushed;
      if (!keep) return;
      events.push_back(v.as_map().entries().front().first.as_str());
      notices.push_back(std::move(v));
    };
    c.subscribe = [](fg::Value) { return false; };
    c.trading_day = [] { return std::string("20240305"); };
    c.set_trading_day = [this](const std::string& day) { trading_day = day; };
    c.is_login = [] { return true; };
    c.wait_login = [] { return true; };
    c.market_data = [](const fg::Value&) {};
    c.session = [] { return std::make_pair(fg::Value(), fg::Value()); };
    c.session_epoch = [] { return std::uint64_t{1}; };
    c.save_data = [this](fg::Value token) {
      if (keep) events.push_back("token:" + token.as_str());
    };
    // Each component keeps its own copy of the context: every road is set before the first is built.
    c.mark = [this](fg::MarkedBook book, std::string_view id) { positions->mark(book, id); };
    c.cache_quote = [this](const std::string& id, fg::Record q) { positions->cache_quote(id, std::move(q)); };
    accounting = std::make_unique<fg::Accounting>(c, instruments);
    positions = std::make_unique<fg::Positions>(c, instruments, *accounting);
    orders = std::make_unique<fg::Orders>(c, instruments, *accounting, *positions);
    trades = std::make_unique<fg::Trades>(c, instruments, *orders, *positions, *accounting);
    accounting->read_books(fg::AccountingReads{orders->view(), trades->view(), positions->view()});
    orders->read_trades(trades->view());

    // The account as a back-test seeds it.
    fg::Record account = fg::blank_record(fg::RecordKind::Account);
    account.update(fg::Record{{"Balance", balance}, {"Available", balance}, {"PreBalance", balance},
                              {"PositionProfit", 0.0}, {"float_profit", 0.0}, {"CloseProfit", 0.0},
                              {"CurrMargin", 0.0}, {"risk_ratio", 0.0}});
    accounting->set_account_figures(account);

    desk = std::make_unique<fg::FillDesk>(fg::FillDesk{
        c, instruments, *accounting, *positions, *orders, *trades,
        [this] { return std::make_pair(++order_ref, ++request_no); }, results, [this] { return draw; },
        [this](const fg::Record& point) {
          seen_outside();
          if (keep) {
            events.push_back("draw");
            points.push_back(point);
          }
        },
        {}, {}, {}});
  }

  // An instrument as a back-test data set gives it (merged into a blank instrument record, as the
  // trader's seed does), with a cached quote around `price`.
  void add_instrument(const std::string& id, const char* exchange, fg::Value multiple = 10,
                      fg::Value margin_ratio = 0.1, fg::Value fee_per_lot = 3, const char* product_class = "1",
                      const char* options_type = "", double price = 300.0) {
    fg::Record r = fg::blank_record(fg::RecordKind::InstrumentProperty);
    r.update(fg::Record{{"InstrumentID", id},
                 {"ExchangeID", exchange},
                 {"ProductClass", product_class},
                 {"OptionsType", options_type},
                 {"VolumeMultiple", multiple},
                 {"StrikePrice", 0.0},
                 {"OpenRatioByMoney", margin_ratio},
                 {"OpenRatioByVolume", fee_per_lot}});
    std::lock_guard lk(lock);
    instruments.instruments.set(fg::Value(id), fg::Value(std::move(r)));
    fg::Record q = fg::blank_record(fg::RecordKind::Quote);
    q.update(fg::Record{{"InstrumentID", id}, {"ExchangeID", exchange}, {"LastPrice", price},
                        {"UpperLimitPrice", price * 1.1}, {"LowerLimitPrice", price * 0.9},
                        {"PreSettlementPrice", price}, {"TradingDay", "20240305"}});
    positions->cache_quote(id, std::move(q));
  }

  // The cached quote of `id` taken by the quote engine, as a replayed row is: a spread's legs are
  // valued only at quotes the replay gave. What the engine sent is not kept.
  void replay_quote(const std::string& id) {
    fg::Value q;
    {
      std::lock_guard lk(lock);
      q = fg::Value(fg::Record(positions->books().quotes.at(fg::Value(id)).as_map()));
    }
    q.as_map().set(fg::Value("datetime"), fg::Value("2024-03-05 09:30:05"));  // a row's instant
    const std::size_t kept_events = events.size(), kept_notices = notices.size();
    positions->take_quote(std::move(q));
    events.resize(kept_events);
    notices.resize(kept_notices);
  }

  // A call option on DCE as a data set gives it: multiplier 10, money ratio 0 (a buyer pays no
  // margin), `fee` a lot (1.5) for every offset, a sold lot's margin the greater of premium +
  // `fixed_margin` and `mini_margin`; its cached quote at `price`.
  void add_option(const std::string& id, double fixed_margin = 3000.0, double mini_margin = 2000.0,
                  double price = 20.0, double fee = 1.5) {
    add_instrument(id, "DCE", 10, 0.0, fee, "2", "1", price);
    std::lock_guard lk(lock);
    fg::Record& option = instruments.instruments.at(fg::Value(id)).as_map();
    for (auto [key, v] : {std::pair{"FixedMargin", fixed_margin}, std::pair{"MiniMargin", mini_margin},
                          std::pair{"Royalty", 0.0}, std::pair{"ExchFixedMargin", fixed_margin},
                          std::pair{"ExchMiniMargin", mini_margin}, std::pair{"CloseRatioByMoney", 0.0},
                          std::pair{"CloseRatioByVolume", fee}, std::pair{"CloseTodayRatioByMoney", 0.0},
                          std::pair{"CloseTodayRatioByVolume", fee}, std::pair{"StrikeRatioByMoney", 0.0},
                          std::pair{"StrikeRatioByVolume", 1.0}, std::pair{"StrikePrice", 3000.0}})
      option.set(fg::Value(key), fg::Value(v));
  }

  // A request as a strategy makes it, its signal quote dated 2024-03-05 09:30:05.
  static fg::Record request(const std::string& id, const char* exchange, const char* direction, const char* offset,
                            fg::Value volume, fg::Value price) {
    fg::Record signal{{"InstrumentID", id},
                      {"TradingDay", "20240305"},
                      {"ctp_datetime", fg::Value(fg::DateTime{1709631005000000})}};
    return fg::Record{{"reqfuncname", "insert_order"}, {"ReqID", 7},          {"InstrumentID", id},
                      {"ExchangeID", exchange},        {"LimitPrice", price}, {"Volume", volume},
                      {"Direction", direction},        {"Offset", offset},    {"HedgeFlag", "1"},
                      {"_signal_quote", fg::Value(std::move(signal))}};
  }

  fg::Value insert(fg::Record& request) { return fg::insert_order(*desk, request); }

  // Copies of the books, taken under data_lock.
  fg::Record position(const std::string& id) {
    std::lock_guard lk(lock);
    return positions->books().positions.at(fg::Value(id)).as_map();
  }
  fg::Record account() {
    std::lock_guard lk(lock);
    return accounting->account();
  }
  std::size_t order_count() {
    std::lock_guard lk(lock);
    return orders->books().orders.size();
  }
  std::size_t trade_count() {
    std::lock_guard lk(lock);
    return trades->books().trades.size();
  }
  // Writes figures into a stored position record, as the quote engine or a seed would.
  void set_position(const std::string& id, const fg::Record& figures) {
    std::lock_guard lk(lock);
    positions->get_position(fg::Value(id), fg::Value(true), fg::Value());
    positions->books().positions.at(fg::Value(id)).as_map().update(figures);
  }

 private:
  void seen_outside() {
    if (!check_lock) return;
    bool free = false;
    std::thread t([&] {
      if (lock.try_lock()) {
        free = true;
        lock.unlock();
      }
    });
    t.join();
    lock_free_outside = lock_free_outside && free;
  }
};

}  // namespace fgtest
