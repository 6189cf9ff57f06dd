// The accounting component over books it is given: rate results from the cache and the
// defaults, option premium and margin, frozen close volumes, frozen margin and fees of working
// orders, and the fees of booked trades, each with the worked figures of its rules. Nothing here
// reaches a front: a request the component tries to send is counted and declined.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/textforms.hpp"
#include "trader/accounting/accounting.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

// An accounting component on its own books; sends are counted and never queued.
struct Desk {
  Desk() : acc(context(), instruments) {
    acc.read_books(fg::AccountingReads{{orders, order_index}, {trades, trade_index, trade_frame, unsettled}, {combine, quotes, unsubscribed}});
  }
  fg::ComponentContext context() {
    fg::ComponentContext c;
    c.lock = &mu;
    c.send = [this](std::string_view kind, Record kw) {
      sent.emplace_back(kind);
      if (on_send) on_send();
      return std::make_shared<fg::RequestRecord>(std::move(kw));  // number 0: not queued
    };
    c.wait_outcome = [](const fg::RequestRef&, std::chrono::steady_clock::time_point) { return std::optional<Value>(); };
    c.wait_answer = [](const fg::RequestRef&, std::chrono::nanoseconds) { return std::optional<Value>(); };
    c.log = [this](const std::string& line, bool) { logged.push_back(line); };
    c.notify = [](const Value&, bool) {};
    return c;
  }
  Record& ins(const std::string& id, const std::string& exchange = "DCE", int multiple = 10,
              const std::string& options_type = "0") {
    Record r = instrument(id, id, options_type);
    r.set(Value("ExchangeID"), Value(exchange));
    r.set(Value("VolumeMultiple"), Value(multiple));
    r.set(Value("LongMarginRatio"), Value(0.2));
    r.set(Value("ShortMarginRatio"), Value(0.3));
    return instruments.instruments.set(Value(id), Value(r)).as_map();
  }
  void order(const std::string& key, const std::string& id, const char* dir, const char* flag, Value price,
             int volume, const char* status = "3", const char* exchange = "DCE", const char* price_type = nullptr) {
    Record o = rec({{"InstrumentID", Value(id)}, {"ExchangeID", Value(exchange)},
                    {"OrderStatus", Value(status)}, {"Direction", Value(dir)},
                    {"CombOffsetFlag", Value(flag)}, {"LimitPrice", price},
                    {"VolumeTotal", Value(volume)}, {"VolumeTotalOriginal", Value(volume)}});
    if (price_type) o.set(Value("OrderPriceType"), Value(price_type));
    fg::books::store_order(orders, order_index, key, std::move(o));
  }
  void trade(const std::string& tid, const std::string& id, const char* dir, const char* flag, int volume,
             double price, const char* time, const char* exchange = "DCE") {
    fg::books::store_trade(trades, trade_index, id + tid, rec({{"InstrumentID", Value(id)}, {"ExchangeID", Value(exchange)},
                                           {"TradeID", Value(tid)}, {"Direction", Value(dir)},
                                           {"OffsetFlag", Value(flag)}, {"Price", Value(price)},
                                           {"Volume", Value(volume)}, {"TradeDate", Value("20250110")},
                                           {"TradeTime", Value(time)}}));
  }

  std::recursive_mutex mu;
  fg::InstrumentBook instruments;
  Record orders, trades, combine, quotes;
  fg::books::OrderIndex order_index;
  fg::books::TradeIndex trade_index;
  std::unordered_set<std::string> unsubscribed;
  Value trade_frame;
  std::unordered_set<std::string> unsettled;
  std::vector<std::string> sent, logged;
  std::function<void()> on_send;  // runs inside a send (an answer racing the request)
  fg::Accounting acc;
};

Record margin_rates(double long_money, double long_volume, double short_money = 0, double short_volume = 0) {
  return rec({{"LongMarginRatioByMoney", Value(long_money)}, {"ShortMarginRatioByMoney", Value(short_money)},
              {"LongMarginRatioByVolume", Value(long_volume)}, {"ShortMarginRatioByVolume", Value(short_volume)}});
}

Record fee_rates(double om, double ov, double cm, double cv, double tm, double tv) {
  return rec({{"OpenRatioByMoney", Value(om)}, {"OpenRatioByVolume", Value(ov)}, {"CloseRatioByMoney", Value(cm)},
              {"CloseRatioByVolume", Value(cv)}, {"CloseTodayRatioByMoney", Value(tm)},
              {"CloseTodayRatioByVolume", Value(tv)}});
}

const Value kTrue(true), kFalse(false);

}  // namespace

// ------------------------------------------------------------------ rate results

TEST(AccountingRates, CachedDefaultAndUnknown) {
  Desk d;
  d.ins("rb2705", "SHFE");
  Record& opt = d.ins("m2705-C-3000", "DCE", 10, "1");
  // Uncached, not blocking: integer zeros and the record's own two ratios; nothing sent.
  EXPECT_EQ(fg::repr(d.acc.get_symbol_marginrate(Value("rb2705"), kFalse)),
            "{'LongMarginRatioByMoney': 0, 'ShortMarginRatioByMoney': 0, 'LongMarginRatioByVolume': 0, "
            "'ShortMarginRatioByVolume': 0, 'LongMarginRatio': 0.2, 'ShortMarginRatio': 0.3}");
  EXPECT_EQ(fg::repr(d.acc.get_option_marginrate(Value("m2705-C-3000"), Value(50.0), Value(0), Value("1"), kFalse)),
            "{'FixedMargin': 0, 'MiniMargin': 0, 'Royalty': 0, 'ExchFixedMargin': 0, 'ExchMiniMargin': 0, "
            "'LongMarginRatioByMoney': 0, 'ShortMarginRatioByMoney': 0, 'LongMarginRatioByVolume': 0, "
            "'ShortMarginRatioByVolume': 0, 'LongMarginRatio': 0, 'ShortMarginRatio': 0}");
  EXPECT_TRUE(d.sent.empty());
  EXPECT_FALSE(d.instruments.instruments.at(Value("rb2705")).as_map().contains(Value("LongMarginRatioByMoney")));
  // Cached option trade cost: the five cached keys whatever the other arguments, ratios 0.
  for (const auto& [k, v] : rec({{"FixedMargin", Value(200.0)}, {"MiniMargin", Value(150.0)}, {"Royalty", Value(9.0)},
                                 {"ExchFixedMargin", Value(1.0)}, {"ExchMiniMargin", Value(2.0)}}))
    opt.set(k, v);
  EXPECT_EQ(fg::repr(d.acc.get_option_marginrate(Value("m2705-C-3000"), Value(1.0), Value(7), Value("3"), kTrue)),
            "{'FixedMargin': 200.0, 'MiniMargin': 150.0, 'Royalty': 9.0, 'ExchFixedMargin': 1.0, "
            "'ExchMiniMargin': 2.0, 'LongMarginRatioByMoney': 0, 'ShortMarginRatioByMoney': 0, "
            "'LongMarginRatioByVolume': 0, 'ShortMarginRatioByVolume': 0, 'LongMarginRatio': 0, 'ShortMarginRatio': 0}");
  // An option record that holds the futures fee keys only is not a cached option fee: with
  // block it asks the front (declined here, so the defaults) instead of raising.
  for (const auto& [k, v] : fee_rates(1, 1, 1, 1, 1, 1)) opt.set(k, v);
  EXPECT_EQ(d.acc.get_option_commission(Value("m2705-C-3000"), kTrue).as_map().at(Value("OpenRatioByMoney")), Value(0));
  EXPECT_EQ(d.sent, std::vector<std::string>{"ReqQryOptionInstrCommRate"});
  // A request declined because an answer cached the record meanwhile is answered from the cache.
  d.on_send = [&] { d.instruments.instruments.at(Value("rb2705")).as_map().update(margin_rates(0.07, 1, 0.08, 2)); };
  EXPECT_EQ(fg::repr(d.acc.get_symbol_marginrate(Value("rb2705"), kTrue)),
            "{'LongMarginRatioByMoney': 0.07, 'ShortMarginRatioByMoney': 0.08, 'LongMarginRatioByVolume': 1.0, "
            "'ShortMarginRatioByVolume': 2.0, 'LongMarginRatio': 0.2, 'ShortMarginRatio': 0.3}");
  d.on_send = nullptr;
  // Unknown instrument: KeyError before anything is sent, blocking or not.
  for (const Value& b : {kTrue, kFalse}) {
    EXPECT_THROW(d.acc.get_symbol_commission(Value("zz"), b), fg::KeyError);
    EXPECT_THROW(d.acc.get_symbol_marginrate(Value(""), b), fg::KeyError);
  }
  EXPECT_EQ(d.sent.size(), 2u);
}

// ------------------------------------------------------------------ option premium and margin

TEST(AccountingOptions, PremiumAndMarginOfOneLot) {
  Desk d;
  Record& opt = d.ins("o1", "DCE", 100, "2");
  EXPECT_EQ(d.acc.get_option_royalty(Value("o1"), Value(3)), Value(300));
  EXPECT_TRUE(d.acc.get_option_royalty(Value("o1"), Value(3)).is_int());
  // Uncached, not blocking: the premium, 0 for a negative price.
  EXPECT_EQ(d.acc.get_option_magin(Value("o1"), Value(3.0), Value(0), Value("1"), kFalse), Value(300.0));
  EXPECT_EQ(d.acc.get_option_magin(Value("o1"), Value(-1.0), Value(0), Value("1"), kFalse), Value(0));
  const struct {
    double mini, margin;
  } rows[] = {{150, 500}, {600, 600}, {500, 500}};  // a tie takes premium + FixedMargin
  for (const auto& r : rows) {
    opt.set(Value("FixedMargin"), Value(200.0));
    opt.set(Value("MiniMargin"), Value(r.mini));
    for (const char* k : {"Royalty", "ExchFixedMargin", "ExchMiniMargin"}) opt.set(Value(k), Value(0.0));
    EXPECT_EQ(d.acc.get_option_magin(Value("o1"), Value(3), Value(0), Value("1"), kTrue), Value(r.margin)) << r.mini;
    EXPECT_EQ(d.acc.get_option_magin(Value("o1"), Value(3), Value(99), Value("3"), kTrue), Value(r.margin));
  }
  EXPECT_THROW(d.acc.get_option_royalty(Value("nope"), Value(1)), fg::KeyError);
  EXPECT_TRUE(d.sent.empty());
}

// ------------------------------------------------------------------ frozen close volumes

TEST(AccountingFrozen, CloseVolumesByExchangeFlagAndStatus) {
  const char* kZero = "{'short_frozen_today': 0, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 0}";
  struct Row {
    const char* name;
    const char* exchange;
    const char* dir;
    const char* flag;
    const char* status;
    const char* order_id;  // instrument of the order
    int volume;
    const char* expect;
  } rows[] = {
      {"shfe buy close today", "SHFE", "0", "3", "3", "p2705", 2,
       "{'short_frozen_today': 2, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 0}"},
      {"shfe sell close", "SHFE", "1", "1", "1", "p2705", 3,
       "{'short_frozen_today': 0, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 3}"},
      {"dce close yesterday counts today", "DCE", "1", "4", "3", "p2705", 5,
       "{'short_frozen_today': 0, 'long_frozen_today': 5, 'short_frozen_his': 0, 'long_frozen_his': 0}"},
      {"status a counts", "DCE", "1", "1", "a", "p2705", 4,
       "{'short_frozen_today': 0, 'long_frozen_today': 4, 'short_frozen_his': 0, 'long_frozen_his': 0}"},
      {"status 2 does not", "DCE", "1", "1", "2", "p2705", 4, kZero},
      {"status 5 does not", "DCE", "1", "1", "5", "p2705", 4, kZero},
      {"open never counts", "SHFE", "0", "0", "3", "p2705", 4, kZero},
      {"shfe forced close counts today", "SHFE", "0", "2", "3", "p2705", 1,
       "{'short_frozen_today': 1, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 0}"},
      {"czce forced close counts", "CZCE", "0", "2", "3", "p2705", 1,
       "{'short_frozen_today': 1, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 0}"},
      // An id that merely contains the argument is another instrument.
      {"pp2705 is not p2705", "DCE", "1", "1", "3", "pp2705", 6, kZero},
      {"a combination leg counts on its own side", "DCE", "0", "1", "3", "SP p2705&p2709", 2,
       "{'short_frozen_today': 2, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 0}"},
      // A spread's close bought sells its second leg: it holds that leg's long lots.
      {"a combination's second leg counts on the other side", "DCE", "0", "1", "3", "SP p2709&p2705", 2,
       "{'short_frozen_today': 0, 'long_frozen_today': 2, 'short_frozen_his': 0, 'long_frozen_his': 0}"},
      {"a sold close of it holds the leg's short lots", "SHFE", "1", "3", "3", "SP p2709&p2705", 3,
       "{'short_frozen_today': 3, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 0}"},
  };
  for (const Row& r : rows) {
    Desk d;
    EXPECT_EQ(fg::repr(d.acc.get_frozen_pos(Value("p2705"))), kZero);
    d.order("o1", r.order_id, r.dir, r.flag, Value(100.0), r.volume, r.status, r.exchange);
    EXPECT_EQ(fg::repr(d.acc.get_frozen_pos(Value("p2705"))), r.expect) << r.name;
  }
  Desk d;  // both SHFE rows together, and a part-traded order counts its remaining volume only
  d.order("o1", "p2705", "0", "3", Value(1.0), 2, "3", "SHFE");
  d.order("o2", "p2705", "1", "1", Value(1.0), 3, "1", "SHFE");
  EXPECT_EQ(fg::repr(d.acc.get_frozen_pos(Value("p2705"))),
            "{'short_frozen_today': 2, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 3}");
}

// ------------------------------------------------------------------ frozen margin

TEST(AccountingFrozen, MarginOfWorkingOpenOrders) {
  struct Row {
    const char* name;
    double expect;
  };
  {
    Desk d;
    EXPECT_EQ(d.acc.get_frozen_margin(Value(""), kTrue), Value(0.0));
    Record& f = d.ins("f1");
    for (const auto& [k, v] : margin_rates(0.1, 5, 0.2, 7)) f.set(k, v);
    d.order("o1", "f1", "0", "0", Value(400.0), 2);
    d.order("closed", "f1", "0", "1", Value(400.0), 9);
    d.order("gone", "f1", "0", "0", Value(400.0), 9, "2");
    EXPECT_EQ(d.acc.get_frozen_margin(Value("f1"), kFalse), Value(810.0));  // 2 x (400 x 10 x 0.1 + 5)
    d.order("o2", "f1", "1", "0", Value(100), 1);                             // short side in full
    EXPECT_EQ(d.acc.get_frozen_margin(Value(""), kFalse), Value(810.0 + (100 * 10 * 0.2 + 7)));
    // NaN by-money rate: the record's LongMarginRatio / ShortMarginRatio, per-lot amounts kept.
    f.set(Value("LongMarginRatioByMoney"), Value(kNan));
    EXPECT_EQ(d.acc.get_frozen_margin(Value(""), kFalse), Value(2 * (400 * 10 * 0.2 + 5) + (100 * 10 * 0.3 + 7)));
    EXPECT_TRUE(d.acc.get_frozen_margin(Value("f1"), kFalse).is_float());
    // Exact id only.
    EXPECT_EQ(d.acc.get_frozen_margin(Value("f"), kFalse), Value(0.0));
  }
  {  // an option: premium for a buy, option margin for a sell
    Desk d;
    Record& o = d.ins("c1", "DCE", 10, "1");
    for (const auto& [k, v] : rec({{"FixedMargin", Value(200.0)}, {"MiniMargin", Value(150.0)}, {"Royalty", Value(0.0)},
                                   {"ExchFixedMargin", Value(0.0)}, {"ExchMiniMargin", Value(0.0)}}))
      o.set(k, v);
    d.order("b", "c1", "0", "0", Value(50.0), 3);
    EXPECT_EQ(d.acc.get_frozen_margin(Value(""), kFalse), Value(3 * 500.0));
    d.orders.clear();
    d.order_index = {};
    d.order("s", "c1", "1", "0", Value(50.0), 3);
    EXPECT_EQ(d.acc.get_frozen_margin(Value(""), kFalse), Value(3 * 700.0));
  }
  {  // faults that must not raise into order entry: each such order adds 0 and is logged
    Desk d;
    Record& f = d.ins("f1");
    for (const auto& [k, v] : margin_rates(0.1, 0, 0.1, 0)) f.set(k, v);
    d.order("lost", "ghost", "0", "0", Value(10.0), 1);
    d.order("bad comb", "SP a&b&c", "0", "0", Value(10.0), 1);
    d.ins("SP a&b&c");
    d.order("market", "f1", "0", "0", Value(), 1);  // a market order's placeholder, no quote yet
    EXPECT_EQ(d.acc.get_frozen_margin(Value(""), kFalse), Value(0.0));
    EXPECT_EQ(d.logged.size(), 3u);
    // With a quote, a buy is valued at the upper limit, a sell at the lower one.
    d.quotes.set(Value("f1"), Value(rec({{"UpperLimitPrice", Value(110.0)}, {"LowerLimitPrice", Value(90.0)}})));
    d.order("market sell", "f1", "1", "0", Value(), 1);
    EXPECT_EQ(d.acc.get_frozen_margin(Value("f1"), kFalse), Value(110 * 10 * 0.1 + 90 * 10 * 0.1));
    // As the front returns a market order, LimitPrice 0.0 and OrderPriceType "1": still valued
    // at the limit (2 lots bought: 2 x 110 x 10 x 0.1 = 220), not at 0. A limit order at a
    // price of 0.0 keeps its own price.
    d.order("market answered", "f1", "0", "0", Value(0.0), 2, "3", "DCE", "1");
    d.order("limit at 0", "f1", "0", "0", Value(0.0), 4, "3", "DCE", "2");
    EXPECT_EQ(d.acc.get_frozen_margin(Value("f1"), kFalse), Value(110.0 + 90.0 + 220.0));
    EXPECT_EQ(d.acc.frozen_margin_by_walk(Value("f1"), kFalse), Value(110.0 + 90.0 + 220.0));
  }
}

// ------------------------------------------------------------------ frozen fees

TEST(AccountingFrozen, FeesOfWorkingOrders) {
  struct Row {
    const char* name;
    const char* exchange;
    const char* flag;
    double expect;  // one lot at price 100, multiplier 10
  } rows[] = {
      {"open at open rates", "DCE", "0", 100 * 10 * 0.0003 + 0.5},
      {"SHFE close today", "SHFE", "3", 100 * 10 * 0.0002 + 0.0},
      {"SHFE close", "SHFE", "1", 100 * 10 * 0.0001 + 1.5},
      {"INE close yesterday", "INE", "4", 100 * 10 * 0.0001 + 1.5},
      // Elsewhere the larger rate, chosen rate by rate.
      {"DCE close mixes 0.0002 and 1.5", "DCE", "1", 100 * 10 * 0.0002 + 1.5},
      {"DCE close today alike", "DCE", "3", 100 * 10 * 0.0002 + 1.5},
  };
  for (const Row& r : rows) {
    Desk d;
    Record& f = d.ins("f1", r.exchange);
    for (const auto& [k, v] : fee_rates(0.0003, 0.5, 0.0001, 1.5, 0.0002, 0)) f.set(k, v);
    d.order("o", "f1", "0", r.flag, Value(100.0), 1, "3", r.exchange);
    d.order("done", "f1", "0", r.flag, Value(100.0), 1, "0", r.exchange);
    EXPECT_EQ(d.acc.get_frozen_commission(Value(""), kFalse), Value(r.expect)) << r.name;
  }
  Desk d;
  Record& a = d.ins("a", "DCE", 20);
  for (const auto& [k, v] : fee_rates(0.001, 1, 0, 0, 0, 0)) a.set(k, v);
  d.order("c", "a", "0", "0", Value(7.0), 2);
  EXPECT_EQ(d.acc.get_frozen_commission(Value("a"), kFalse), Value(2 * (7.0 * 20 * 0.001 + 1)));
  // Uncached, not blocking: 0.0 and nothing sent.
  d.ins("u1");
  d.order("u", "u1", "0", "0", Value(7.0), 2);
  EXPECT_EQ(d.acc.get_frozen_commission(Value("u1"), kFalse), Value(0.0));
  EXPECT_EQ(d.acc.get_frozen_commission(Value(""), kFalse), Value(2 * (7.0 * 20 * 0.001 + 1)));
  EXPECT_TRUE(d.sent.empty());
  EXPECT_EQ(d.acc.get_frozen_commission(Value("u"), kFalse), Value(0.0));  // exact id only
}

// A working spread order is valued by its legs, not at its own price (a difference of prices,
// here below zero): an open holds the larger of its legs' margins, leg 2 on the other side, and
// any order both legs' fees, each leg at its last price within the day's limits (else its
// PreSettlementPrice). The legs' sides carry different rates, so a leg valued on the wrong side
// shows. Leg a at 2950, leg b at 3050 (limits 2850-3150, PreSettlementPrice 3000), multiplier 10.
TEST(AccountingFrozen, WorkingSpreadOrdersHoldTheirLegsMoney) {
  struct Row {
    const char* name;
    const char* direction;
    const char* flag;
    int volume;
    double b_last;
    double margin, fees;
  } rows[] = {
      // a long 3 x (2950 x 10 x 0.08 + 1) = 7,083; b short 3 x (3050 x 10 x 0.12 + 4) = 10,992;
      // fees 3 x (2950 x 10 x 0.0001 + 1.51) = 13.38 and 3 x 2 = 6.
      {"buy open: b's short side is the larger", "0", "0", 3, 3050, 10992.0, 19.38},
      // a short 2950 x 10 x 0.10 + 2 = 2,952; b long 3050 x 10 x 0.07 + 3 = 2,138.
      {"sell open: a's short side is the larger", "1", "0", 1, 3050, 2952.0, 6.46},
      // b at 3000: short 3000 x 10 x 0.12 + 4 = 3,604 against a long 2,361.
      {"b's last above its limit: its PreSettlementPrice", "0", "0", 1, 3200, 3604.0, 6.46},
      // No margin; DCE's larger close rate, rate by rate: a 2 x (2950 x 10 x 0.0002 + 0.5) = 12.8,
      // b 2 x 3 = 6.
      {"sell close: each leg's close fees and no margin", "1", "1", 2, 3050, 0.0, 18.8},
  };
  for (const Row& r : rows) {
    for (const bool own_record : {true, false}) {  // whether the spread has a record of its own
      Desk d;
      if (own_record) d.ins("SP a&b", "DCE", 10);
      Record& a = d.ins("a");
      for (const auto& [k, v] : margin_rates(0.08, 1, 0.10, 2)) a.set(k, v);
      for (const auto& [k, v] : fee_rates(0.0001, 1.51, 0.0002, 0.5, 0, 0.25)) a.set(k, v);
      Record& b = d.ins("b");  // after a's rates: a reference into the book lives until the next insert
      for (const auto& [k, v] : margin_rates(0.07, 3, 0.12, 4)) b.set(k, v);
      for (const auto& [k, v] : fee_rates(0, 2, 0, 1, 0, 3)) b.set(k, v);
      auto quote = [&](const char* id, double last, double pre) {
        d.quotes.set(Value(id), Value(rec({{"LastPrice", Value(last)}, {"UpperLimitPrice", Value(3150.0)},
                                           {"LowerLimitPrice", Value(2850.0)}, {"PreSettlementPrice", Value(pre)}})));
      };
      quote("a", 2950, 2940);
      quote("b", r.b_last, 3000);
      d.order("s", "SP a&b", r.direction, r.flag, Value(r.direction[0] == '0' ? -150.0 : -50.0), r.volume);
      d.order("done", "SP a&b", r.direction, r.flag, Value(-150.0), 4, "0");
      const std::string name = std::string(r.name) + (own_record ? "" : " (no record of its own)");
      for (const Value& block : {kFalse, kTrue}) {
        EXPECT_NEAR(d.acc.get_frozen_margin(Value(""), block).as_float(), r.margin, 1e-9) << name;
        EXPECT_NEAR(d.acc.get_frozen_margin(Value("SP a&b"), block).as_float(), r.margin, 1e-9) << name;
        EXPECT_NEAR(d.acc.frozen_margin_by_walk(Value(""), block).as_float(), r.margin, 1e-9) << name;
        EXPECT_NEAR(d.acc.get_frozen_commission(Value(""), block).as_float(), r.fees, 1e-9) << name;
        EXPECT_NEAR(d.acc.frozen_commission_by_walk(Value(""), block).as_float(), r.fees, 1e-9) << name;
      }
      // The same order held by order entry before it is booked (passed, not yet sent) holds the same.
      const std::vector<Record> held{d.orders.at(Value("s")).as_map()};
      EXPECT_NEAR(d.acc.frozen_margin_of(held, kFalse).as_float(), r.margin, 1e-9) << name;
      EXPECT_NEAR(d.acc.frozen_commission_of(held, kFalse).as_float(), r.fees, 1e-9) << name;
      // Cancelled, it holds nothing.
      d.order("s", "SP a&b", r.direction, r.flag, Value(-150.0), r.volume, "5");
      EXPECT_EQ(d.acc.get_frozen_margin(Value(""), kFalse), Value(0.0)) << name;
      EXPECT_EQ(d.acc.get_frozen_commission(Value(""), kFalse), Value(0.0)) << name;
      EXPECT_TRUE(d.logged.empty()) << name;
    }
  }
  {  // a leg without a quote cannot be valued: the order adds 0 and is logged, never raised
    Desk d;
    d.ins("a");
    d.ins("b");
    d.quotes.set(Value("a"), Value(rec({{"LastPrice", Value(2950.0)}, {"UpperLimitPrice", Value(3150.0)},
                                        {"LowerLimitPrice", Value(2850.0)}, {"PreSettlementPrice", Value(2940.0)}})));
    d.order("s", "SP a&b", "0", "0", Value(-150.0), 1);
    EXPECT_EQ(d.acc.get_frozen_margin(Value(""), kFalse), Value(0.0));
    EXPECT_EQ(d.acc.get_frozen_commission(Value(""), kFalse), Value(0.0));
    EXPECT_EQ(d.logged.size(), 2u);
  }
}

// A working spread order's money moves with its legs' quotes while no order event or fill
// rewrites the account: each quote of a leg moves the account's FrozenMargin and FrozenCommission
// by what that quote moved, and Available with them; the rest of what the account holds frozen
// (another order's margin, an option buy's FrozenCash) stays as it stands. Legs as above: a long
// 0.08 + 1, fees 0.0001 + 1.51 by lot; b short 0.12 + 4, fees 2 by lot; a spread bought 3.
TEST(AccountingFrozen, TheAccountFollowsAWorkingSpreadsLegQuotes) {
  Desk d;
  Record& a = d.ins("a");
  for (const auto& [k, v] : margin_rates(0.08, 1, 0.10, 2)) a.set(k, v);
  for (const auto& [k, v] : fee_rates(0.0001, 1.51, 0.0002, 0.5, 0, 0.25)) a.set(k, v);
  Record& b = d.ins("b");
  for (const auto& [k, v] : margin_rates(0.07, 3, 0.12, 4)) b.set(k, v);
  for (const auto& [k, v] : fee_rates(0, 2, 0, 1, 0, 3)) b.set(k, v);
  d.ins("c");
  auto quote = [&](const char* id, double last, double pre) {
    d.quotes.set(Value(id), Value(rec({{"LastPrice", Value(last)}, {"UpperLimitPrice", Value(3150.0)},
                                       {"LowerLimitPrice", Value(2850.0)}, {"PreSettlementPrice", Value(pre)}})));
  };
  quote("a", 2950, 2940);
  quote("b", 3050, 3000);
  quote("c", 3000, 3000);
  {
    std::lock_guard lk(d.mu);
    EXPECT_FALSE(d.acc.spread_leg_mark("b")) << "no spread order works";
  }
  d.order("s", "SP a&b", "0", "0", Value(-150.0), 3);
  d.order("o", "c", "0", "0", Value(3000.0), 1);
  // Frozen as an answer left it: the spread's 10,992 (b short) and 19.38, the order of c's rest.
  d.acc.set_account_figures(rec({{"static_balance", Value(100000.0)}, {"CurrMargin", Value(1000.0)},
                                 {"FrozenMargin", Value(20000.0)}, {"FrozenCommission", Value(30.0)},
                                 {"FrozenCash", Value(500.0)}, {"PositionProfit", Value(0.0)},
                                 {"CloseProfit", Value(0.0)}, {"CashIn", Value(0.0)}, {"Commission", Value(0.0)}}),
                            true);
  EXPECT_DOUBLE_EQ(d.acc.account().at(Value("Available")).as_float(), 78470.0);
  struct Step {
    const char* name;
    const char* leg;
    double last;
    bool moves;
    double margin, fees, available;
  } steps[] = {
      // b short 3 x (3100 x 10 x 0.12 + 4) = 11,172: 180 more.
      {"b up: the larger leg's margin follows", "b", 3100, true, 20180.0, 30.0, 78290.0},
      // a long 3 x (3100 x 10 x 0.08 + 1) = 7,443, still the smaller; a's fees 3 x (0.31 + 1.51) = 13.83: 0.45 more.
      {"a up: its fees follow, the margin stays b's", "a", 3100, true, 20180.0, 30.45, 78289.55},
      // Above its limit, b at its PreSettlementPrice: 3 x (3000 x 10 x 0.12 + 4) = 10,812: 360 less.
      {"b above its limit: its PreSettlementPrice", "b", 3200, true, 19820.0, 30.45, 78649.55},
      {"b at the same mark: nothing moves", "b", 3300, false, 19820.0, 30.45, 78649.55},
  };
  for (const Step& st : steps) {
    std::optional<std::optional<double>> was;
    {
      std::lock_guard lk(d.mu);
      was = d.acc.spread_leg_mark(st.leg);
      EXPECT_FALSE(d.acc.spread_leg_mark("c")) << st.name << ": c is no leg of a working spread";
    }
    ASSERT_TRUE(was) << st.name;
    quote(st.leg, st.last, st.leg[0] == 'a' ? 2940 : 3000);
    const Value account = d.acc.follow_spread_leg(st.leg, *was);
    EXPECT_EQ(!account.is_none(), st.moves) << st.name;
    const Record& held = d.acc.account();
    EXPECT_NEAR(held.at(Value("FrozenMargin")).as_float(), st.margin, 1e-9) << st.name;
    EXPECT_NEAR(held.at(Value("FrozenCommission")).as_float(), st.fees, 1e-9) << st.name;
    EXPECT_NEAR(held.at(Value("Available")).as_float(), st.available, 1e-9) << st.name;
    EXPECT_EQ(held.at(Value("FrozenCash")), Value(500.0)) << st.name;
  }
  EXPECT_TRUE(d.logged.empty());
  d.order("s", "SP a&b", "0", "0", Value(-150.0), 3, "5");  // cancelled: no spread works
  std::lock_guard lk(d.mu);
  EXPECT_FALSE(d.acc.spread_leg_mark("a"));
  EXPECT_FALSE(d.acc.spread_leg_mark("b"));
}

// ------------------------------------------------------------------ trade fees

TEST(AccountingTrades, FeesOfBookedTrades) {
  Desk d;
  EXPECT_EQ(d.acc.get_trade_commission(Value(""), Value(""), kTrue), Value(0.0));
  Record& f = d.ins("m1", "DCE", 10);
  for (const auto& [k, v] : fee_rates(0, 1, 0, 1, 0, 3)) f.set(k, v);
  d.trade("11", "m1", "0", "0", 2, 3000, "09:01:00");  // buy open 2
  d.trade("12", "m1", "1", "1", 3, 3000, "09:05:00");  // sell close 3: 2 today + 1 older
  EXPECT_EQ(d.acc.get_trade_commission(Value(""), Value(""), kFalse), Value(9.0));
  EXPECT_EQ(d.acc.get_trade_commission(Value("m1"), Value("12"), kFalse), Value(7.0));
  EXPECT_EQ(d.acc.get_trade_commission(Value("m1"), Value("11"), kFalse), Value(2.0));
  EXPECT_EQ(d.acc.get_trade_commission(Value(""), Value("12"), kFalse), Value(0.0));  // a TradeID alone
  EXPECT_EQ(d.acc.get_trade_commission(Value("m1"), Value(" 12"), kFalse), Value(0.0));
  // Later that day: open 1, close 1 - the second close pays close rates in full.
  d.trade("13", "m1", "0", "0", 1, 3000, "10:00:00");
  d.trade("14", "m1", "1", "1", 1, 3000, "10:30:00");
  EXPECT_EQ(d.acc.get_trade_commission(Value("m1"), Value("14"), kFalse), Value(1.0));
  // A buy close is a short-side close: buy opens never cover it.
  d.trade("15", "m1", "0", "1", 1, 3000, "11:00:00");
  EXPECT_EQ(d.acc.get_trade_commission(Value("m1"), Value("15"), kFalse), Value(1.0));

  // SHFE: the flag decides, whatever opens precede.
  const struct {
    const char* flag;
    double expect;
  } shfe[] = {{"3", 9.0}, {"1", 3.0}, {"4", 3.0}};
  for (const auto& s : shfe) {
    Desk e;
    Record& g = e.ins("rb1", "SHFE", 10);
    for (const auto& [k, v] : fee_rates(0, 1, 0, 1, 0, 3)) g.set(k, v);
    e.trade("1", "rb1", "0", "0", 2, 3000, "09:01:00", "SHFE");
    e.trade("2", "rb1", "1", s.flag, 3, 3000, "09:05:00", "SHFE");
    EXPECT_EQ(e.acc.get_trade_commission(Value("rb1"), Value("2"), kFalse), Value(s.expect)) << s.flag;
  }
  // Python's round(x, 2) on the exact double.
  const struct {
    double fee, rounded;
  } rounding[] = {{0.125, 0.12}, {0.375, 0.38}, {4.004, 4.0}, {2.675, 2.67}};
  for (const auto& r : rounding) {
    Desk e;
    Record& g = e.ins("x", "DCE", 10);
    for (const auto& [k, v] : fee_rates(0, r.fee, 0, 0, 0, 0)) g.set(k, v);
    e.trade("1", "x", "0", "0", 1, 0.0, "09:00:00");
    EXPECT_EQ(e.acc.get_trade_commission(Value(""), Value(""), kFalse), Value(r.rounded)) << r.fee;
  }
  // A trade whose instrument left the book adds 0 and is logged, never raises.
  Desk e;
  e.trade("1", "ghost", "0", "0", 1, 10.0, "09:00:00");
  EXPECT_EQ(e.acc.get_trade_commission(Value(""), Value(""), kTrue), Value(0.0));
  EXPECT_EQ(e.logged.size(), 1u);
}

