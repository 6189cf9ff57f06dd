// The quote engine: enrichment figures, notice order, and a differential test against a plain
// rendering of the engine's steps that walks every book, over random quotes while lots open,
// close and move, combinations come and go and ids are unsubscribed; the quotes that come while
// the trader is logged out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/quote_layout.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "frame/gateway_common.hpp"
#include "platform/channels/owner_chan.hpp"
#include "trader/common/marked_book.hpp"
#include "trader/common/same_figure.hpp"
#include "trader/positions/position_record.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/spread_quote.hpp"

#include "book_rules_support.hpp"
#include "positions_rig.hpp"

using namespace booktest;

namespace {

Record instrument_of(const std::string& id, const char* exch, Value tick, int vm, const char* options_type = "0",
                     const char* cls = "1") {
  return rec({{"InstrumentID", Value(id)}, {"ExchangeID", Value(exch)}, {"PriceTick", tick},
              {"VolumeMultiple", Value(vm)}, {"OptionsType", Value(options_type)}, {"ProductClass", Value(cls)},
              {"StrikePrice", Value(100.0)}, {"LongMarginRatio", Value(0.1)}, {"ShortMarginRatio", Value(0.1)}});
}

Record a_quote(const std::string& id, const char* exch, double last, long long volume, double lo = 50.0,
               double hi = 200.0) {
  Record q = rec({{"InstrumentID", Value(id)}, {"ExchangeID", Value(exch)}, {"LastPrice", Value(last)},
                  {"Volume", Value(volume)}, {"Turnover", Value(volume * last * 10.0)},
                  {"LowerLimitPrice", Value(lo)}, {"UpperLimitPrice", Value(hi)},
                  {"PreSettlementPrice", Value(100.0)}, {"UpdateTime", Value("")}, {"AveragePrice", Value(0.0)},
                  {"TradingDay", Value("")}, {"ActionDay", Value("")}});
  for (int n = 1; n <= 5; ++n) {
    const std::string s = std::to_string(n);
    q.set(Value("BidPrice" + s), Value(last - n));
    q.set(Value("AskPrice" + s), Value(last + n));
    q.set(Value("BidVolume" + s), Value(n));
    q.set(Value("AskVolume" + s), Value(n + 1));
  }
  return q;
}

// The same quote as the market-data gateway builds it: every member of the depth record, in
// the fixed quote layout (members the plain quote lacks stay zero or empty).
Record laid_out(const Record& q) {
  CThostFtdcDepthMarketDataField d{};
  ctp_set_text(d.InstrumentID, q.at(Value("InstrumentID")).as_str());
  ctp_set_text(d.ExchangeID, q.at(Value("ExchangeID")).as_str());
  d.LastPrice = q.at(Value("LastPrice")).as_float();
  d.Volume = static_cast<int>(q.at(Value("Volume")).as_int());
  d.Turnover = q.at(Value("Turnover")).as_float();
  d.LowerLimitPrice = q.at(Value("LowerLimitPrice")).as_float();
  d.UpperLimitPrice = q.at(Value("UpperLimitPrice")).as_float();
  d.PreSettlementPrice = q.at(Value("PreSettlementPrice")).as_float();
  double* bid[] = {&d.BidPrice1, &d.BidPrice2, &d.BidPrice3, &d.BidPrice4, &d.BidPrice5};
  double* ask[] = {&d.AskPrice1, &d.AskPrice2, &d.AskPrice3, &d.AskPrice4, &d.AskPrice5};
  int* bidv[] = {&d.BidVolume1, &d.BidVolume2, &d.BidVolume3, &d.BidVolume4, &d.BidVolume5};
  int* askv[] = {&d.AskVolume1, &d.AskVolume2, &d.AskVolume3, &d.AskVolume4, &d.AskVolume5};
  for (int n = 0; n < 5; ++n) {
    const std::string s = std::to_string(n + 1);
    *bid[n] = q.at(Value("BidPrice" + s)).as_float();
    *ask[n] = q.at(Value("AskPrice" + s)).as_float();
    *bidv[n] = static_cast<int>(q.at(Value("BidVolume" + s)).as_int());
    *askv[n] = static_cast<int>(q.at(Value("AskVolume" + s)).as_int());
  }
  Record out = fg::layout_quote(d);
  EXPECT_EQ(out.layout(), &fg::quote_layout());
  return out;
}

// The same figures to the last bit (a NaN matches any NaN: both renderings make it the same way).
bool exact(const Value& a, const Value& b) {
  if (a.is_float() && b.is_float()) {
    const double x = a.as_float(), y = b.as_float();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  if (a.is_map() && b.is_map()) {
    const Record &p = a.as_map(), &q = b.as_map();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!(p.entries()[i].first == q.entries()[i].first) || !exact(p.entries()[i].second, q.entries()[i].second))
        return false;
    return true;
  }
  return a.type_name() == std::string(b.type_name()) && a == b;
}

// Whether two records hold the same keys in the same order with the same figures to the last bit.
bool same_bits(const Record& a, const Record& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a.entries()[i].first == b.entries()[i].first) || !fg::books::same_figure(a.entries()[i].second, b.entries()[i].second))
      return false;
  return true;
}

// The engine's steps written plainly over the books, walking all of them as the description does.
struct Reference {
  const Record& instruments;
  Record quotes, positions, details, account;
  std::unordered_set<std::string> unsubscribed;
  std::string day;
  std::vector<Value> notices, copies;

  void take(Value item) {
    Record& q = item.as_map();
    const std::string id = q.at(Value("InstrumentID")).as_str();
    if (unsubscribed.count(id)) return;
    if (const Value* c = quotes.find(Value(id))) {
      bool same = true;
      for (std::string_view f : fg::kQuoteChangeFields)
        same = same && q.at(Value(f)) == c->as_map().at(Value(f));
      if (same) return;
    }
    const Value* own = instruments.find(Value(id));
    const Value* src = own;
    std::string l1, l2;
    if (bk::is_combination(id)) {
      std::tie(l1, l2) = bk::two_legs(id);
      src = instruments.contains(Value(l2)) ? instruments.find(Value(l1)) : nullptr;
      if (quotes.contains(Value(l1)) && quotes.contains(Value(l2)))
        q.set(Value("LastPrice"), Value(bk::combination_last_price(quotes.at(Value(l1)).as_map(), quotes.at(Value(l2)).as_map())));
    }
    const bool known = own && src;
    double vm = 0;
    if (known) {
      vm = src->as_map().at(Value("VolumeMultiple")).as_float();
      const Value& tick = src->as_map().at(Value("PriceTick"));
      std::string t = fg::repr(tick);
      size_t dot = t.find('.');
      q.set(Value("price_decs"), Value(static_cast<long long>(dot == std::string::npos ? 0 : t.size() - dot - 1)));
      q.set(Value("ins_class"), Value(bk::ins_class(own->as_map())));
      const double v = q.at(Value("Volume")).as_float(), to = q.at(Value("Turnover")).as_float();
      double avg = std::nan("");
      if (v != 0 && to != 0) avg = bk::is_text(q.at(Value("ExchangeID")), "CZCE") ? to / v : to / v / vm;
      q.set(Value("AveragePrice"), Value(avg));
    }
    q.set(Value("TradingDay"), Value(day));
    q.set(Value("ActionDay"), Value("20240305"));
    if (q.at(Value("UpdateTime")).as_str().empty()) q.set(Value("UpdateTime"), Value("09:30:05"));
    if (Value* c = quotes.find(Value(id))) c->as_map().update(q);
    else quotes.set(Value(id), item);
    std::vector<std::string> combos;
    // The held combinations a leg's quote valued again, whose figures changed: their notices
    // follow the quoted record's and come before the account's.
    std::vector<Value> combo_notices;
    const double nan = std::nan("");
    // A record's four figures at `bid` (long) and `ask` (short).
    auto value_sides = [&](Record& p, double bid, double ask, double vm) {
      const double pl = p.at(Value("pos_long")).as_float(), ps = p.at(Value("pos_short")).as_float();
      p.set(Value("float_profit_long"), Value(pl != 0 ? (bid - p.at(Value("open_price_long")).as_float()) * pl * vm : nan));
      p.set(Value("position_profit_long"), Value(pl != 0 ? (bid - p.at(Value("position_price_long")).as_float()) * pl * vm : nan));
      p.set(Value("float_profit_short"), Value(ps != 0 ? (p.at(Value("open_price_short")).as_float() - ask) * ps * vm : nan));
      p.set(Value("position_profit_short"), Value(ps != 0 ? (p.at(Value("position_price_short")).as_float() - ask) * ps * vm : nan));
    };
    if (!bk::is_combination(id))
      for (auto& [k, v] : quotes) {
        const std::string c = k.as_str();
        if (!bk::is_combination(c) || c.find(id) == std::string::npos) continue;
        auto [a, b] = bk::two_legs(c);
        if ((id == a && quotes.contains(Value(b))) || (id == b && quotes.contains(Value(a)))) {
          v.as_map().set(Value("LastPrice"), Value(bk::combination_last_price(quotes.at(Value(a)).as_map(), quotes.at(Value(b)).as_map())));
          combos.push_back(c);
          // A held combination is valued at its legs' marks: a leg's quote values it at once.
          const Value* leg1 = instruments.contains(Value(b)) ? instruments.find(Value(a)) : nullptr;
          Value* held = positions.find(Value(c));
          if (!instruments.contains(Value(c)) || !leg1 || !held) continue;
          Record& p = held->as_map();
          if (p.at(Value("pos_long")).as_float() == 0 && p.at(Value("pos_short")).as_float() == 0) continue;
          const Record before = p;
          const double mark = bk::combination_mark(quotes.at(Value(a)).as_map(), quotes.at(Value(b)).as_map());
          value_sides(p, mark, mark, leg1->as_map().at(Value("VolumeMultiple")).as_float());
          if (!same_bits(p, before))
            combo_notices.push_back(
                Value(Record{{Value("pos"), Value(Record{{Value(c), Value(p)}})}, {Value("return"), Value(true)}}));
        }
      }
    if (known && positions.contains(Value(id))) {
      Record& p = positions.at(Value(id)).as_map();
      const Record pos_before = p, account_before = account;
      double bid, ask;
      bool ok = true;
      if (bk::is_combination(id)) {
        ok = quotes.contains(Value(l1)) && quotes.contains(Value(l2));
        if (ok) bid = ask = bk::combination_mark(quotes.at(Value(l1)).as_map(), quotes.at(Value(l2)).as_map());
      } else {
        bid = ask = bk::lot_mark(q);
      }
      if (ok) value_sides(p, bid, ask, vm);
      if (!bk::is_combination(id) && !bk::is_option_type(own->as_map().at(Value("OptionsType")))) {
        const Value& key = bk::lot_count_key(q.at(Value("ExchangeID")));
        for (auto& [k, v] : details) {
          Record& d = v.as_map();
          if (d.at(Value("InstrumentID")).as_str() != id) continue;
          const double n = d.at(key).as_float(), dr = bk::signed_direction(d.at(Value("Direction")));
          const double open = d.at(Value("OpenPrice")).as_float();
          const double base = d.at(Value("OpenDate")).as_str() == day ? open : d.at(Value("LastSettlementPrice")).as_float();
          d.set(Value("PositionProfitByDate"), Value(n > 0 ? (bid - base) * n * vm * dr : 0.0));
          d.set(Value("PositionProfitByTrade"), Value(n > 0 ? (bid - open) * n * vm * dr : 0.0));
        }
      }
      double ov = 0, pp = 0, fp = 0;
      for (auto& [k, v] : details) {
        const Record& d = v.as_map();
        if (!(d.at(Value("Volume")).as_float() > 0)) continue;
        const Value* ins = instruments.find(d.at(Value("InstrumentID")));
        if (!ins) continue;
        if (!bk::is_option_type(ins->as_map().at(Value("OptionsType")))) {
          pp += d.at(Value("PositionProfitByDate")).as_float();
          fp += d.at(Value("PositionProfitByTrade")).as_float();
          continue;
        }
        const double m = ins->as_map().at(Value("VolumeMultiple")).as_float(), dr = bk::signed_direction(d.at(Value("Direction")));
        double price = d.at(Value("SettlementPrice")).as_float();
        if (const Value* cq = quotes.find(d.at(Value("InstrumentID")))) {
          const double last = cq->as_map().at(Value("LastPrice")).as_float();
          if (bk::within_band(cq->as_map(), last)) price = last;
        }
        const double vol = d.at(Value("Volume")).as_float();
        ov += vol * m * price * dr;
        fp += vol * m * (price - d.at(Value("OpenPrice")).as_float()) * dr;
      }
      auto n = [&](const char* k) { return account.at(Value(k)).as_float(); };
      const double balance = n("static_balance") + pp + n("CloseProfit") + n("CashIn") - n("Commission");
      const double avail = balance - std::max(pp, 0.0) - n("CurrMargin") - n("FrozenMargin") - n("FrozenCommission") -
                           n("FrozenCash") - n("DeliveryMargin");
      account.set(Value("option_value"), Value(ov));
      account.set(Value("OptionValue"), Value(ov));
      account.set(Value("PositionProfit"), Value(pp));
      account.set(Value("float_profit"), Value(fp));
      account.set(Value("Balance"), Value(balance));
      account.set(Value("Available"), Value(avail));
      account.set(Value("market_balance"), Value(balance + ov));
      account.set(Value("risk_ratio"), Value(balance != 0 ? n("CurrMargin") / balance : 0.0));
      account.set(Value("market_risk_ratio"), Value(balance + ov != 0 ? n("CurrMargin") / (balance + ov) : 0.0));
      // A notice only for a record whose figures changed.
      if (!same_bits(p, pos_before))
        notices.push_back(Value(Record{{Value("pos"), Value(Record{{Value(id), positions.at(Value(id))}})}, {Value("return"), Value(true)}}));
      notices.insert(notices.end(), combo_notices.begin(), combo_notices.end());
      if (!same_bits(account, account_before))
        notices.push_back(Value(Record{{Value("account"), Value(account)}, {Value("return"), Value(true)}}));
    } else {
      // Nothing of the quoted id is held: the combinations' notices alone (the account is the
      // lots', which a leg without lots leaves as it was).
      notices.insert(notices.end(), combo_notices.begin(), combo_notices.end());
    }
    notices.push_back(Value(Record{{Value("quote"), item}, {Value("return"), Value(true)}}));
    for (const std::string& c : combos)
      notices.push_back(Value(Record{{Value("quote"), quotes.at(Value(c))}, {Value("return"), Value(true)}}));
    copies.push_back(item);
  }
};

Record base_account() {
  return rec({{"static_balance", Value(1e6)}, {"CloseProfit", Value(100.0)}, {"CashIn", Value(0.0)},
              {"Commission", Value(12.5)}, {"CurrMargin", Value(5e4)}, {"FrozenMargin", Value(0.0)},
              {"FrozenCommission", Value(0.0)}, {"FrozenCash", Value(0.0)}, {"DeliveryMargin", Value(0.0)},
              {"local_timestamp", Value(1.0)}});
}

Record a_lot(const std::string& id, const std::string& date, const char* dir, int tid, int vol, double open,
             const char* trade_type = "0") {
  return rec({{"InstrumentID", Value(id)}, {"OpenDate", Value(date)}, {"Direction", Value(dir)},
              {"TradeID", Value(std::to_string(tid))}, {"TradeType", Value(trade_type)}, {"Volume", Value(vol)},
              {"TimeFirstVolume", Value(vol)}, {"OpenPrice", Value(open)}, {"LastSettlementPrice", Value(99.0)},
              {"SettlementPrice", Value(98.0)}, {"Margin", Value(10.0)}, {"ExchMargin", Value(9.0)},
              {"PositionProfitByDate", Value(0.0)}, {"PositionProfitByTrade", Value(0.0)}});
}

}  // namespace

TEST_F(Books, EngineEnrichesWithPriceDecimals) {
  fgtest::PositionsRig rig;
  const struct {
    Value tick;
    long long decs;
  } cases[] = {{Value(0.2), 1}, {Value(0.05), 2}, {Value(1.0), 1}, {Value(5), 0}, {Value(0.0001), 4}, {Value(1e-05), 0}};
  int k = 0;
  for (const auto& c : cases) {
    const std::string id = "i" + std::to_string(k++);
    rig.instruments.instruments.set(Value(id), Value(instrument_of(id, "SHFE", c.tick, 10)));
    ASSERT_TRUE(rig.positions->take_quote(Value(a_quote(id, "SHFE", 100.0, 5))));
    const Record& q = rig.pushed.back().as_map().at(Value("quote")).as_map();
    EXPECT_EQ(q.at(Value("price_decs")), Value(c.decs)) << fg::repr(c.tick);
    EXPECT_EQ(q.at(Value("TradingDay")), Value("20240305"));
    EXPECT_EQ(q.at(Value("UpdateTime")), Value("09:30:05"));
    EXPECT_EQ(q.at(Value("AveragePrice")), Value(100.0));  // Turnover / Volume / VolumeMultiple
  }
  // An unknown id is cached and pushed without what needs its record, logged once.
  ASSERT_TRUE(rig.positions->take_quote(Value(a_quote("nosuch", "SHFE", 100.0, 5))));
  ASSERT_TRUE(rig.positions->take_quote(Value(a_quote("nosuch", "SHFE", 101.0, 6))));
  EXPECT_FALSE(rig.pushed.back().as_map().at(Value("quote")).as_map().contains(Value("ins_class")));
  EXPECT_EQ(rig.logs.size(), 1u);
  // Bad items are dropped.
  EXPECT_FALSE(rig.positions->take_quote(Value("text")));
  Record bad = a_quote("i0", "SHFE", 100.0, 9);
  bad.set(Value("LastPrice"), Value("x"));
  EXPECT_FALSE(rig.positions->take_quote(Value(bad)));
}

// A quote as the gateway builds it is written over the cached quote in place: the quote that
// came is left as it was (the gateway refills it), a notice a consumer still holds keeps its
// figures, and once every notice is let go the next quote reuses the cached body.
TEST_F(Books, CachedQuoteIsWrittenInPlace) {
  fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
  fgtest::PositionsRig rig;
  rig.instruments.instruments.set(Value("a1"), Value(instrument_of("a1", "SHFE", Value(0.5), 10)));
  auto cached = [&]() -> const Record& { return std::as_const(rig.books().quotes).at(Value("a1")).as_map(); };
  const Value first(laid_out(a_quote("a1", "SHFE", 100.0, 5)));
  ASSERT_TRUE(rig.positions->take_quote(first));
  const Value second(laid_out(a_quote("a1", "SHFE", 101.0, 6)));
  ASSERT_TRUE(rig.positions->take_quote(second));
  const Value held = rig.pushed.back();  // the consumer holds the latest notice
  const Record& held_quote = held.as_map().at(Value("quote")).as_map();
  EXPECT_TRUE(held_quote.shares_body_with(cached()));
  EXPECT_EQ(second.as_map().size(), fg::quote_layout().size() - 2);  // not enriched in place
  EXPECT_FALSE(second.as_map().contains(Value("price_decs")));
  rig.pushed.clear();
  rig.market_data.clear();
  ASSERT_TRUE(rig.positions->take_quote(Value(laid_out(a_quote("a1", "SHFE", 102.0, 7)))));
  EXPECT_EQ(held_quote.at(Value("LastPrice")), Value(101.0));  // copied, not written under the holder
  EXPECT_EQ(cached().at(Value("LastPrice")), Value(102.0));
  EXPECT_EQ(cached().at(Value("AveragePrice")), Value(102.0));
  rig.pushed.clear();
  rig.market_data.clear();
  const Value* body = &cached().value_at(0);
  ASSERT_TRUE(rig.positions->take_quote(Value(laid_out(a_quote("a1", "SHFE", 103.0, 8)))));
  EXPECT_EQ(&cached().value_at(0), body);  // nobody held it: the same body, written over
  EXPECT_EQ(cached().at(Value("LastPrice")), Value(103.0));
  EXPECT_EQ(cached().layout(), &fg::quote_layout());
}

// A quote of a held instrument sends the position's and the account's notices only when it
// changed one of their figures: a tick that moves the depth but not the price the position is
// valued at sends the quote alone. Each row is the next quote of one walk.
TEST_F(Books, NoNoticeWhenNothingChanged) {
  fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
  fgtest::PositionsRig rig;
  rig.instruments.instruments.set(Value("a1"), Value(instrument_of("a1", "SHFE", Value(1.0), 10)));
  rig.account() = base_account();
  {
    std::lock_guard lk(rig.lock);
    const Record lot = a_lot("a1", rig.trading_day, "0", 1, 2, 100.0);
    rig.books().details.set(Value(bk::lot_key(lot)), Value(lot));
    bk::store_or_merge(rig.books().positions, "a1", rig.positions->build_position("a1", false));
    rig.positions->mark(fg::MarkedBook::Details);
  }
  using Kinds = std::vector<std::string>;
  const Kinds all = {"pos", "account", "quote"}, quote_only = {"quote"};
  const struct {
    const char* what;
    double last;
    int bid_volume;
    Kinds notices;
  } walk[] = {
      {"first quote", 101.0, 1, all},
      {"depth only", 101.0, 2, quote_only},
      {"price moves", 102.0, 2, all},
      {"outside the band: valued at the settlement price", 300.0, 2, all},
      {"still outside: still that price", 310.0, 2, quote_only},
      {"back inside", 102.0, 3, all},
      {"depth only again", 102.0, 4, quote_only},
  };
  long long volume = 5;
  for (const auto& row : walk) {
    Record q = a_quote("a1", "SHFE", row.last, ++volume);
    q.set(Value("BidVolume1"), Value(row.bid_volume));
    rig.pushed.clear();
    ASSERT_TRUE(rig.positions->take_quote(Value(laid_out(q)))) << row.what;
    Kinds got;
    for (const Value& n : rig.pushed) got.push_back(n.as_map().entries().front().first.as_str());
    EXPECT_EQ(got, row.notices) << row.what;
  }
  // The figures the last notices carried are still the books'.
  std::lock_guard lk(rig.lock);
  EXPECT_EQ(rig.account().at(Value("PositionProfit")), Value(40.0));  // (102 - 100) x 2 x 10
  EXPECT_EQ(rig.books().positions.at(Value("a1")).as_map().at(Value("float_profit_long")), Value(40.0));
  fg::runtime_settings().reset();
}

// A spread held both ways: its leg lots come in as fills bring them (the positions component's
// add_lot), beside a single lot, and the account's PositionProfit and Balance are the plain
// position records' profits summed after every quote: the lots' figures, which the account sums,
// are the records' from the fill on, also for legs whose own quote does not come again. The
// spread's own record is not added: its lots are the legs'. Figures worked by hand (multiplier 10).
TEST_F(Books, AccountProfitIsTheRecordsSumWithSpreadsHeld) {
  fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
  fgtest::PositionsRig rig;
  const std::string comb = "SP m1&m2";
  for (const char* id : {"m1", "m2"}) rig.instruments.instruments.set(Value(id), Value(instrument_of(id, "DCE", Value(1.0), 10)));
  rig.instruments.instruments.set(Value("SR"), Value(instrument_of("SR", "CZCE", Value(1.0), 10)));
  rig.instruments.instruments.set(Value(comb), Value(instrument_of(comb, "DCE", Value(1.0), 10, "0", "3")));
  rig.account() = base_account();
  long long volume = 0;
  auto quote = [&](const char* id, const char* exchange, double last) {
    ASSERT_TRUE(rig.positions->take_quote(Value(laid_out(a_quote(id, exchange, last, ++volume)))));
  };
  // The market before the fills.
  quote("m1", "DCE", 100.0);
  quote("m2", "DCE", 102.0);
  quote("SR", "CZCE", 60.0);
  {
    std::lock_guard lk(rig.lock);
    // The spread sold 3 at -1 (m1 short at 99, m2 long at 100) and bought 2 at 0.5 (m1 long at
    // 101, m2 short at 100.5), each leg's lot as its fill stores it; an SR lot bought at 60.5.
    const struct {
      const char* id;
      const char* dir;
      int tid, vol;
      double open;
      const char* type;
      int leg;  // the leg of its combination row, -1 for a single lot
      const char* com;
    } fills[] = {{"m1", "1", 1, 3, 99.0, "4", 0, "1"},   {"m2", "0", 2, 3, 100.0, "4", 1, "1"},
                 {"m1", "0", 3, 2, 101.0, "4", 0, "3"},  {"m2", "1", 4, 2, 100.5, "4", 1, "3"},
                 {"SR", "0", 5, 1, 60.5, "0", -1, ""}};
    for (const auto& f : fills) {
      Record lot = a_lot(f.id, rig.trading_day, f.dir, f.tid, f.vol, f.open, f.type);
      lot.set(Value("PositionProfitByDate"), Value(0));  // as a fill's lot comes: not valued yet
      lot.set(Value("PositionProfitByTrade"), Value(0));
      ASSERT_FALSE(rig.positions->add_lot(lot).empty());
      if (f.leg < 0) continue;
      const Record row = rec({{"CombInstrumentID", Value(comb)}, {"InstrumentID", Value(f.id)},
                              {"OpenDate", Value(rig.trading_day)}, {"Direction", Value(f.dir)},
                              {"TradeID", Value(std::to_string(f.tid))}, {"ComTradeID", Value(f.com)},
                              {"LegID", Value(f.leg)}, {"TotalAmt", Value(f.vol)}, {"Margin", Value(10.0)},
                              {"ExchMargin", Value(9.0)}});
      rig.books().combine_details.set(Value(bk::combine_detail_key(row)), Value(row));
      rig.positions->mark(fg::MarkedBook::Combinations, comb);
    }
    for (const std::string id : {"m1", "m2", "SR", comb.c_str()})
      bk::store_or_merge(rig.books().positions, id, rig.positions->build_position(id, false));
    const Record& sp = rig.books().positions.at(Value(comb)).as_map();
    ASSERT_EQ(sp.at(Value("pos_long")), Value(2));  // held both ways
    ASSERT_EQ(sp.at(Value("pos_short")), Value(3));
  }
  const struct {
    const char* what;
    const char* id;
    const char* exchange;
    double last;
    double profit;  // m1 + m2 + SR
  } rows[] = {
      // m1: (99 - 100) x 3 x 10 + (100 - 101) x 2 x 10 = -50; m2: (102 - 100) x 30 + (100.5 - 102) x 20
      // = 30; SR: (61 - 60.5) x 10 = 5.
      {"an unrelated quote: the legs as their fills left them", "SR", "CZCE", 61.0, -50.0 + 30.0 + 5.0},
      {"leg 1 moves", "m1", "DCE", 98.0, (30.0 - 60.0) + 30.0 + 5.0},
      {"leg 2 moves", "m2", "DCE", 99.0, -30.0 + (-30.0 + 30.0) + 5.0},
      {"the spread's own quote", comb.c_str(), "DCE", -1.0, -30.0 + 0.0 + 5.0},
      {"leg 1 outside its limits: its pre-settlement price 100", "m1", "DCE", 250.0, -50.0 + 0.0 + 5.0},
      {"unrelated again", "SR", "CZCE", 59.0, -50.0 + 0.0 - 15.0},
  };
  // The position records' profits summed over the held sides (the caller holds the lock).
  const auto records_sum = [&] {
    double records = 0.0;
    for (const char* id : {"m1", "m2", "SR"}) {
      const Record& p = rig.books().positions.at(Value(id)).as_map();
      for (const char* side : {"long", "short"})
        if (p.at(Value(std::string("pos_") + side)).as_float() != 0)
          records += p.at(Value(std::string("position_profit_") + side)).as_float();
    }
    return records;
  };
  for (const auto& r : rows) {
    quote(r.id, r.exchange, r.last);
    std::lock_guard lk(rig.lock);
    EXPECT_DOUBLE_EQ(records_sum(), r.profit) << r.what;
    EXPECT_DOUBLE_EQ(rig.account().at(Value("PositionProfit")).as_float(), r.profit) << r.what;
    // static_balance 1e6 + CloseProfit 100 - Commission 12.5 + PositionProfit.
    EXPECT_DOUBLE_EQ(rig.account().at(Value("Balance")).as_float(), 1000087.5 + r.profit) << r.what;
  }
  // A leg close breaks one spread bought: m2's short leg lot (2 at 100.5, m2 at 99: 30) gives 1 lot
  // to a lot of its own, which the close on DCE writes without profits. It counts at m2's cached
  // quote from the close on, (100.5 - 99) x 10 = 15, the leg lot keeps 15: m2 stays
  // -30 + 15 + 15 = 0, and a quote of SR (58: (58 - 60.5) x 10 = -25) sums the account to
  // -50 + 0 - 25 = -75, the records' sum, before any quote of m2.
  {
    std::lock_guard lk(rig.lock);
    const std::string leg_key = bk::lot_key(a_lot("m2", rig.trading_day, "1", 4, 2, 100.5, "4"));
    const std::string released_key = bk::lot_key(a_lot("m2", rig.trading_day, "1", 4, 1, 100.5, "0"));
    rig.positions->close_on_books([&](Record& lots, Record&, const fg::Positions::SeriesOf&,
                                      const bk::RowIndex*) {
      Record& leg = lots.at(Value(leg_key)).as_map();
      Record released = leg;
      for (const char* k : {"Volume", "TimeFirstVolume"}) {
        leg.set(Value(k), Value(1));
        released.set(Value(k), Value(1));
      }
      for (const char* k : {"PositionProfitByDate", "PositionProfitByTrade"}) {
        leg.set(Value(k), Value(leg.at(Value(k)).as_float() / 2));
        released.set(Value(k), Value(0.0));
      }
      released.set(Value("TradeType"), Value("0"));
      lots.set(Value(released_key), Value(std::move(released)));
      return fg::Positions::WrittenKeys{{leg_key, released_key}, {}};
    });
    EXPECT_DOUBLE_EQ(rig.books().details.at(Value(released_key)).as_map().at(Value("PositionProfitByDate")).as_float(),
                     15.0);
    for (const char* id : {"m1", "m2", "SR"}) bk::store_or_merge(rig.books().positions, id, rig.positions->build_position(id, false));
  }
  quote("SR", "CZCE", 58.0);
  {
    std::lock_guard lk(rig.lock);
    EXPECT_DOUBLE_EQ(records_sum(), -75.0);
    EXPECT_DOUBLE_EQ(rig.account().at(Value("PositionProfit")).as_float(), -75.0);
  }
  fg::runtime_settings().reset();
}

// A trader started on a front that holds lots: the position-detail answer stores them without
// profits, its own depth query's answer is cached (before the lots come, or after, while the
// position records are built), and the whole book of position records is built from the lots at
// the cached quote, as when the trader starts; a market quote equal to the cached one changes nothing and is not taken in. The lots
// count at the cached quote all the same: the account's PositionProfit and Balance are the
// position records' profits summed, at the next quote of another held instrument. Figures worked
// by hand (multiplier 10): m1 at 105, a lot of yesterday bought 2 (settled at 99)
// (105 - 99) x 20 = 120, a lot of today sold 1 at 103 (103 - 105) x 10 = -20; SR bought 1 at
// 60.5, quoted 61: 5.
TEST_F(Books, LoadedLotsCountAtTheCachedQuote) {
  fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
  const struct {
    const char* what;
    bool quote_first;
  } orders[] = {{"the depth answer before the position details", true},
                {"the position details before the depth answer", false}};
  for (const auto& order : orders) {
    fgtest::PositionsRig rig;
    rig.instruments.instruments.set(Value("m1"), Value(instrument_of("m1", "DCE", Value(1.0), 10)));
    rig.instruments.instruments.set(Value("SR"), Value(instrument_of("SR", "CZCE", Value(1.0), 10)));
    rig.account() = base_account();
    const Record depth = laid_out(a_quote("m1", "DCE", 105.0, 7));
    ASSERT_TRUE(rig.positions->take_quote(Value(laid_out(a_quote("SR", "CZCE", 60.0, 1)))));
    {
      std::lock_guard lk(rig.lock);
      if (order.quote_first) rig.positions->cache_quote("m1", depth);
      // Stored as the position-detail answer's handler stores the front's lots: no profits on them.
      for (const Record& lot : {a_lot("m1", "20240304", "0", 1, 2, 95.0), a_lot("m1", rig.trading_day, "1", 2, 1, 103.0),
                                a_lot("SR", rig.trading_day, "0", 3, 1, 60.5)}) {
        const std::string key = bk::lot_key(lot);
        bk::store_or_merge_plain(rig.books().details, key, lot);
        rig.positions->value_loaded_lot(key);
        rig.books().detail_marks.changed(key);
        rig.positions->mark(fg::MarkedBook::Details, lot.at(Value("InstrumentID")).as_str());
      }
      if (!order.quote_first) rig.positions->cache_quote("m1", depth);
    }
    {
      std::lock_guard lk(rig.lock);
      for (const char* id : {"m1", "SR"})
        rig.books().summaries.set(Value(std::string(id) + "-summary"), Value(rec({{"InstrumentID", Value(id)}})));
    }
    // The whole book built, as when the trader starts.
    rig.positions->get_position(Value(""), Value(false), Value(true));
    // The market's quote equals the depth answer: nothing to take in.
    EXPECT_FALSE(rig.positions->take_quote(Value(depth))) << order.what;
    ASSERT_TRUE(rig.positions->take_quote(Value(laid_out(a_quote("SR", "CZCE", 61.0, 2))))) << order.what;
    std::lock_guard lk(rig.lock);
    const Record& m1 = rig.books().positions.at(Value("m1")).as_map();
    EXPECT_DOUBLE_EQ(m1.at(Value("position_profit_long")).as_float(), 120.0) << order.what;
    EXPECT_DOUBLE_EQ(m1.at(Value("position_profit_short")).as_float(), -20.0) << order.what;
    EXPECT_DOUBLE_EQ(rig.account().at(Value("PositionProfit")).as_float(), 105.0) << order.what;
    // static_balance 1e6 + CloseProfit 100 - Commission 12.5 + PositionProfit.
    EXPECT_DOUBLE_EQ(rig.account().at(Value("Balance")).as_float(), 1000087.5 + 105.0) << order.what;
  }
  fg::runtime_settings().reset();
}

TEST_F(Books, EngineAgreesWithThePlainSteps) {
  fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
  fgtest::PositionsRig rig;
  Record& ins = rig.instruments.instruments;
  const std::vector<std::string> plain_ids = {"a1", "a2", "b1", "b2", "c1", "d1"};
  const char* exch[] = {"SHFE", "SHFE", "DCE", "DCE", "CZCE", "GFEX"};
  for (size_t k = 0; k < plain_ids.size(); ++k)
    ins.set(Value(plain_ids[k]), Value(instrument_of(plain_ids[k], exch[k], Value(0.5), 10 + static_cast<int>(k))));
  ins.set(Value("o1"), Value(instrument_of("o1", "DCE", Value(0.5), 10, "1", "2")));
  ins.set(Value("o2"), Value(instrument_of("o2", "DCE", Value(0.5), 10, "2", "2")));
  const std::vector<std::string> combs = {"SP a1&a2", "SP b1&b2", "SPC b2&b1"};
  for (const std::string& c : combs) ins.set(Value(c), Value(instrument_of(c, "DCE", Value(1.0), 10, "0", "3")));
  std::vector<std::string> ids = plain_ids;
  for (const char* o : {"o1", "o2", "zz"}) ids.push_back(o);  // zz: no instrument record

  std::mt19937_64 rng(20240305);
  auto uniform = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  Reference ref{ins, {}, {}, {}, base_account(), {}, rig.trading_day, {}, {}};
  rig.account() = base_account();
  int tid = 0;
  auto add_lot = [&](const std::string& id, const char* trade_type = "0") {
    const char* dir = uniform(2) ? "0" : "1";
    Record l = a_lot(id, uniform(2) ? rig.trading_day : "20240301", dir, ++tid, 1 + uniform(4), 90.0 + uniform(20) + 0.1 * uniform(10), trade_type);
    if (bk::is_text(ins.at(Value(id)).as_map().at(Value("ExchangeID")), "DCE") && uniform(5) == 0)
      l.set(Value("TimeFirstVolume"), Value(0));  // a lot that counts no lot on DCE
    // A lot seeded with whole-number profits: the first revaluation writes them as floats.
    if (uniform(4) == 0) l.set(Value("PositionProfitByTrade"), Value(0));
    const std::string key = bk::lot_key(l);
    rig.books().details.set(Value(key), Value(l));
    ref.details.set(Value(key), Value(l));
    return l;
  };
  // The position book writer: both sides get the same freshly built record.
  auto store = [&](const std::string& id) {
    Record r = rig.positions->build_position(id, false);
    bk::store_or_merge(rig.books().positions, id, r);
    bk::store_or_merge(ref.positions, id, r);
  };
  // A changed lot changes the held combinations built through it too.
  auto recompute = [&](const std::string& id) {
    store(id);
    for (const std::string& c : combs) {
      auto [l1, l2] = bk::two_legs(c);
      if ((id == l1 || id == l2) && ref.positions.contains(Value(c))) store(c);
    }
  };
  for (const std::string& id : {"a1", "a2", "b1", "b2", "c1", "d1", "o1", "o2"}) {
    add_lot(id);
    add_lot(id);
  }
  for (const std::string& id : {"a1", "b1", "c1", "d1", "o1", "o2", "SP a1&a2", "SP b1&b2"}) recompute(id);
  // Depth answers cached before any quote of their ids, as the trader caches the answer to its
  // own depth query: every member of the quote layout, in the answer's order (sorted by name).
  // The quotes of the layout then fill them member by member while their notices carry the
  // layout's order; the first ids are held.
  for (const std::string& id : {"a1", "b1", "o1", "SP b1&b2", "b2"}) {
    const Record laid = laid_out(a_quote(id, fg::books::plain(ins.at(Value(id)).as_map().at(Value("ExchangeID"))).c_str(), 100.0, 1));
    std::vector<Record::Entry> sorted(laid.entries().begin(), laid.entries().end());
    std::sort(sorted.begin(), sorted.end(), [](const Record::Entry& a, const Record::Entry& b) { return a.first.as_str() < b.first.as_str(); });
    Record answer;
    for (const auto& [k, v] : sorted) answer.set(k, v);
    answer.set(Value("price_decs"), Value(1));
    answer.set(Value("ins_class"), Value("FUTURE"));
    rig.positions->cache_quote(id, answer);
    ref.quotes.set(Value(id), Value(answer));
  }

  Record ref_combine;  // the combination rows as the reference sees them
  std::map<std::string, Record> last;
  long long volume = 1;
  int revalued = 0, combination_refreshes = 0, checked_fresh = 0, rows = 0, quiet_held = 0;
  std::unordered_set<int> marked_writes;  // the kinds of book write the walk made
  std::vector<std::pair<Value, Value>> holding;  // notices a consumer holds, beside the reference's
  int held_notices = 0;
  // The steps the market-data gateway hands with its quotes on its own thread: per id, its last
  // ticks and the members each changed (here exactly those whose figures differ from the id's
  // quote before, so a member the engine leaves unwritten shows), and that quote.
  const std::uint64_t source = fg::new_quote_source();
  std::uint64_t tick = 0;
  std::map<std::string, std::pair<fg::QuoteSteps, Record>> stepped;
  const std::unordered_set<std::string> gateway_ids = {"a2", "c1", "o2", "SP a1&a2"};
  int with_steps = 0, lying_steps = 0, answers = 0, misses = 0;
  std::unordered_set<std::string> missed;  // ids whose last tick the engine missed
  for (int step = 0; step < 4000; ++step) {
    const int op = uniform(100);
    if (op < 80) {
      std::string id = uniform(6) == 0 ? combs[static_cast<size_t>(uniform(3))] : ids[static_cast<size_t>(uniform(static_cast<int>(ids.size())))];
      Record q;
      // After a tick the engine missed, the id's quote before it comes again, or a new one.
      const bool after_miss = missed.erase(id) != 0 && uniform(2) == 0;
      const std::optional<Record> last_before = last.count(id) ? std::optional<Record>(last[id]) : std::nullopt;
      const int again = after_miss ? 0 : last.count(id) ? uniform(8) : -1;
      if (again == 0) {
        q = last[id];  // a repeat
      } else if (again == 1) {
        // The depth moves, the price does not: a held position and the account stay as they were.
        q = last[id];
        q.set(Value("Volume"), Value(++volume));
        q.set(Value("BidVolume1"), Value(q.at(Value("BidVolume1")).as_int() + 1));
        last[id] = q;
      } else {
        // Tenths round in binary: sums added in another order than the book's show in the last bits.
        double price = 80.0 + uniform(40) + 0.1 * uniform(10);
        if (uniform(15) == 0) price = std::nan("");
        if (uniform(15) == 0) price = 250.0;  // outside the band
        q = a_quote(id, id == "zz" ? "SHFE" : fg::books::plain(ins.contains(Value(id)) ? ins.at(Value(id)).as_map().at(Value("ExchangeID")) : Value("SHFE")).c_str(), price, ++volume);
        if (uniform(10) == 0) q.set(Value("BidPrice2"), Value(std::nan("")));
        // An owner's dict may bring a band the gateway's quotes of the id do not.
        if (uniform(6) == 0) q.set(Value("UpperLimitPrice"), Value(210.0));
        // Half the quotes come as the gateway builds them (read by position), half as plain
        // dicts an owner puts on the channel (read by key); the cache sees both forms mixed.
        // Some ids are quoted by the gateway alone, so their cached quotes stay in its layout;
        // d1's first quote is the gateway's, so an owner's dicts later write over a cached quote
        // in its layout.
        const bool gateway_only = gateway_ids.count(id) != 0;
        const bool gateway_first = id == "d1" && !rig.books().quotes.contains(Value(id));
        if (gateway_only || gateway_first || uniform(2)) q = laid_out(q);
        // The gateway's quotes carry the id as an interned text (the engine finds its facts by
        // the text's address); the owner's and a depth answer's a plain one.
        if (q.layout() && (gateway_only || uniform(2))) q.value_at(fg::quote_positions().InstrumentID) = Value::key(id);
        // The gateway's update time comes and goes (the engine stamps one where it is empty).
        if (q.layout() && uniform(4) == 0) q.value_at(fg::quote_positions().UpdateTime) = Value(uniform(2) ? "09:30:01" : "");
        // A tick that brings what the cached quote holds (a combination's spread, an owner's
        // figures), though it differs from the gateway's last: the engine drops it.
        if (q.layout() && ref.quotes.contains(Value(id)) && uniform(8) == 0)
          for (std::string_view k : fg::kQuoteChangeFields)
            if (const Value* v = ref.quotes.at(Value(id)).as_map().find(Value(k))) q.set(Value(k), *v);
        last[id] = q;
      }
      rig.pushed.clear();
      rig.market_data.clear();
      ref.notices.clear();
      ref.copies.clear();
      // Most quotes of the layout come with their steps, as from the gateway on the engine's
      // thread; some without (the quote channel's road); and some with steps that are not theirs
      // (another quote's, saying nothing changed), which the engine must not take for them. The
      // gateway hands on only a quote that differs from its last of the id in a member that
      // counts (a NaN differs).
      std::optional<fg::QuoteStepsScope> in_flight;
      fg::QuoteSteps lie;
      const int road = q.layout() ? uniform(10) : -1;
      auto counts_as_new = [&](const Record& before) {
        if (before.size() != q.size()) return true;
        for (std::string_view k : fg::kQuoteChangeFields) {
          const Value &a = before.at(Value(k)), &b = q.at(Value(k));
          if (!(a == b) || (a.is_float() && std::isnan(a.as_float()))) return true;
        }
        return false;
      };
      if (road >= 2 && counts_as_new(stepped[id].second)) {
        auto& [steps, before] = stepped[id];
        fg::QuoteMembers changed = 0;
        for (size_t n = 0; n < q.size(); ++n)
          if (before.size() != q.size() || !fg::books::same_figure(before.value_at(n), q.value_at(n))) changed |= fg::QuoteMembers{1} << n;
        steps.source = source;
        steps.step(++tick, changed);
        steps.quote = fg::body_of(q);
        before = q;
        // Now and then the engine misses a tick the gateway handed on (a quote dropped for an id
        // unsubscribed then, or held while logged out and taken in later off the thread).
        if (last_before && last_before->layout() && uniform(12) == 0) {
          last[id] = *last_before;
          missed.insert(id);
          ++misses;
          continue;
        }
        in_flight.emplace(steps);
        ++with_steps;
      } else if (road == 1 && stepped.count(id) && !stepped[id].second.shares_body_with(q)) {
        lie = stepped[id].first;
        lie.step(++tick, 0);
        lie.quote = fg::body_of(stepped[id].second);
        in_flight.emplace(lie);
        ++lying_steps;
      }
      rig.positions->take_quote(Value(q));
      in_flight.reset();
      ref.take(Value(q));
      ASSERT_EQ(rig.pushed.size(), ref.notices.size()) << "step " << step << " " << id;
      for (size_t k = 0; k < ref.notices.size(); ++k)
        ASSERT_TRUE(exact(rig.pushed[k], ref.notices[k])) << "step " << step << " notice " << k << "\n"
                                                          << fg::repr(rig.pushed[k]) << "\n" << fg::repr(ref.notices[k]);
      ASSERT_EQ(rig.market_data.size(), ref.copies.size());
      // Consumers hold some notices across later quotes, so the cached quotes, position records
      // and the account are written while an earlier notice still carries them (into their
      // second bodies, or copied): a held notice keeps the figures it was sent with.
      for (size_t k = 0; k < rig.pushed.size(); ++k)
        if (uniform(3) == 0) holding.emplace_back(rig.pushed[k], ref.notices[k]);
      while (holding.size() > 8 || (!holding.empty() && uniform(3) == 0)) {
        const auto let_go = holding.begin() + uniform(static_cast<int>(holding.size()));
        ASSERT_TRUE(exact(let_go->first, let_go->second)) << "step " << step << " held notice\n"
                                                         << fg::repr(let_go->first) << "\n" << fg::repr(let_go->second);
        holding.erase(let_go);
        ++held_notices;
      }
      // The cached quote, written in place or merged, is the reference's after every quote.
      if (const Value* mine = rig.books().quotes.find(Value(id)))
        ASSERT_TRUE(exact(*mine, ref.quotes.at(Value(id)))) << "step " << step << " " << id << "\n"
                                                             << fg::repr(*mine) << "\n" << fg::repr(ref.quotes.at(Value(id)));
      // What the engine keeps of a held position is what the builder gives afresh, after a quote
      // it took (one dropped as unchanged revalues nothing, as in the plain steps: a combination's
      // legs or a depth answer may have moved the prices the builder reads since the last).
      if (rig.books().positions.contains(Value(id)) && !ref.notices.empty()) {
        const Value fresh(rig.positions->build_position(id, false));
        ASSERT_TRUE(exact(rig.books().positions.at(Value(id)), fresh))
            << "step " << step << " " << id << "\n" << fg::repr(rig.books().positions.at(Value(id))) << "\n" << fg::repr(fresh);
        ++checked_fresh;
      }
      const bool held_now = ref.positions.contains(Value(id)) && !ref.notices.empty();
      bool pos_notice = false;
      for (const Value& n : ref.notices) {
        if (n.as_map().contains(Value("pos"))) ++revalued, pos_notice = true;
        if (n.as_map().contains(Value("quote")) &&
            n.as_map().at(Value("quote")).as_map().at(Value("InstrumentID")).as_str() != id)
          ++combination_refreshes;
      }
      if (held_now && !pos_notice) ++quiet_held;
    } else if (op < 86) {
      // A lot closes, reopens or changes size.
      auto& entries = ref.details.entries();
      const size_t k = static_cast<size_t>(uniform(static_cast<int>(entries.size())));
      const Value key = entries[k].first;
      const int vol = uniform(4);
      for (Record* book : {&ref.details, &rig.books().details}) {
        book->at(key).as_map().set(Value("Volume"), Value(vol));
        book->at(key).as_map().set(Value("TimeFirstVolume"), Value(vol));
      }
      rig.positions->detail_changed(ref.details.at(key).as_map().at(Value("InstrumentID")).as_str());
      recompute(ref.details.at(key).as_map().at(Value("InstrumentID")).as_str());
    } else if (op < 90) {
      const std::string id = plain_ids[static_cast<size_t>(uniform(6))];
      add_lot(id);
      rig.positions->mark(fg::MarkedBook::Details, id);
      recompute(id);
    } else if (op < 92) {
      recompute(combs[static_cast<size_t>(uniform(3))]);
    } else if (op < 93) {
      // A lot leaves the detail book.
      const auto& entries = ref.details.entries();
      if (entries.size() < 4) continue;
      const Value key = entries[static_cast<size_t>(uniform(static_cast<int>(entries.size())))].first;
      const std::string id = ref.details.at(key).as_map().at(Value("InstrumentID")).as_str();
      ref.details.erase(key);
      rig.books().details.erase(key);
      rig.positions->mark(fg::MarkedBook::Details, id);
      recompute(id);
      marked_writes.insert(0);
    } else if (op < 94) {
      // An instrument record changes its multiplier (an option's changes the account's option value).
      const std::string id = uniform(2) ? "o1" : plain_ids[static_cast<size_t>(uniform(6))];
      ins.at(Value(id)).as_map().set(Value("VolumeMultiple"), Value(5 + uniform(20)));
      rig.positions->mark(fg::MarkedBook::Instruments, id);
      if (ref.positions.contains(Value(id))) recompute(id);
      marked_writes.insert(1);
    } else if (op < 95) {
      // A combination row comes with its two leg lots, or one leaves.
      const std::string comb = combs[static_cast<size_t>(uniform(2))];
      auto [l1, l2] = bk::two_legs(comb);
      Record& ref_rows = ref_combine;
      if (!ref_rows.empty() && uniform(2)) {
        const Value key = ref_rows.entries()[static_cast<size_t>(uniform(static_cast<int>(ref_rows.size())))].first;
        const std::string c = ref_rows.at(key).as_map().at(Value("CombInstrumentID")).as_str();
        ref_rows.erase(key);
        rig.books().combine_details.erase(key);
        rig.positions->mark(fg::MarkedBook::Combinations, c);
        recompute(c);
      } else {
        const Record lots[] = {add_lot(l1, "4"), add_lot(l2, "4")};
        rig.positions->mark(fg::MarkedBook::Details, l1);
        rig.positions->mark(fg::MarkedBook::Details, l2);
        ++rows;
        for (int leg = 0; leg < 2; ++leg) {
          const Record& lot = lots[leg];
          Record row = rec({{"CombInstrumentID", Value(comb)}, {"InstrumentID", lot.at(Value("InstrumentID"))},
                            {"OpenDate", lot.at(Value("OpenDate"))}, {"Direction", lot.at(Value("Direction"))},
                            {"TradeID", lot.at(Value("TradeID"))}, {"ComTradeID", Value("C" + std::to_string(rows))},
                            {"LegID", Value(leg)}, {"TotalAmt", lot.at(Value("Volume"))},
                            {"Margin", Value(10.0)}, {"ExchMargin", Value(9.0)}});
          const std::string key = bk::combine_detail_key(row);
          ref_rows.set(Value(key), Value(row));
          rig.books().combine_details.set(Value(key), Value(row));
        }
        rig.positions->mark(fg::MarkedBook::Combinations, comb);
        recompute(comb);
        recompute(l1);
        recompute(l2);
      }
      marked_writes.insert(2);
    } else if (op < 96) {
      // A position record leaves the position book (not a leg's: its quote may then be
      // unsubscribed for good, and the walk would lose its combination refreshes).
      const char* unheld[] = {"c1", "d1", "o1", "o2"};
      const std::string id = unheld[uniform(4)];
      ref.positions.erase(Value(id));
      rig.books().positions.erase(Value(id));
      rig.positions->mark(fg::MarkedBook::Positions, id);
      marked_writes.insert(3);
    } else if (op < 97) {
      // A depth answer comes for a cached id (its own query's): merged over the cached quote,
      // with a band no quote of the id brings (an option's often: its lots are valued at the
      // cached price).
      const std::string id = uniform(3) == 0 ? (uniform(2) ? "o1" : "o2") : ids[static_cast<size_t>(uniform(static_cast<int>(ids.size())))];
      if (!rig.books().quotes.contains(Value(id)) || ref.unsubscribed.count(id) || !ins.contains(Value(id))) continue;
      Record answer = laid_out(a_quote(id, fg::books::plain(ins.at(Value(id)).as_map().at(Value("ExchangeID"))).c_str(), 100.0, 1, 40.0, 205.0));
      answer.set(Value("price_decs"), Value(1));
      answer.set(Value("ins_class"), Value("FUTURE"));
      rig.positions->cache_quote(id, answer);
      bk::store_or_merge(ref.quotes, id, answer);
      ++answers;
    } else {
      // An unsubscription: a quote not held leaves the cache for good.
      const std::string id = ids[static_cast<size_t>(uniform(static_cast<int>(ids.size())))];
      rig.positions->unsubscribe(List{Value(id)});
      if (ref.quotes.contains(Value(id)) && !ref.positions.contains(Value(id))) {
        ref.quotes.erase(Value(id));
        ref.unsubscribed.insert(id);
      }
    }
  }
  // The walk met every case it is meant to.
  EXPECT_GT(revalued, 500);
  EXPECT_GT(quiet_held, 50);  // quotes of a held id that left its position as it was
  EXPECT_GT(combination_refreshes, 100);
  EXPECT_FALSE(ref.unsubscribed.empty());
  EXPECT_GT(checked_fresh, 500);
  EXPECT_EQ(marked_writes.size(), 4u);
  EXPECT_GT(held_notices, 1000);
  EXPECT_GT(with_steps, 800);
  EXPECT_GT(lying_steps, 50);
  EXPECT_GT(answers, 10);
  EXPECT_GT(misses, 30);
  for (const auto& [mine, theirs] : holding) EXPECT_TRUE(exact(mine, theirs));
  EXPECT_TRUE(exact(Value(rig.books().quotes), Value(ref.quotes)));
  EXPECT_TRUE(exact(Value(rig.books().positions), Value(ref.positions)));
  EXPECT_TRUE(exact(Value(rig.books().details), Value(ref.details)));
  EXPECT_TRUE(exact(Value(rig.account()), Value(ref.account)));
  fg::runtime_settings().reset();
}

TEST_F(Books, CombinationCachedByADepthAnswerFollowsItsLegs) {
  fgtest::PositionsRig rig;
  Record& ins = rig.instruments.instruments;
  for (const char* id : {"m1", "m2"}) ins.set(Value(id), Value(instrument_of(id, "DCE", Value(1.0), 10)));
  ins.set(Value("SP m1&m2"), Value(instrument_of("SP m1&m2", "DCE", Value(1.0), 10, "0", "3")));
  {
    std::lock_guard lk(rig.lock);
    rig.positions->cache_quote("SP m1&m2", a_quote("SP m1&m2", "DCE", 5.0, 1));
  }
  ASSERT_TRUE(rig.positions->take_quote(Value(a_quote("m1", "DCE", 100.0, 1))));
  ASSERT_TRUE(rig.positions->take_quote(Value(a_quote("m2", "DCE", 90.0, 1))));
  // The leg's notice, then the combination's with leg 1 less leg 2; only the leg is copied out.
  ASSERT_EQ(rig.pushed.size(), 3u);
  const Record& comb = rig.pushed[2].as_map().at(Value("quote")).as_map();
  EXPECT_EQ(comb.at(Value("InstrumentID")), Value("SP m1&m2"));
  EXPECT_EQ(comb.at(Value("LastPrice")), Value(10.0));
  EXPECT_EQ(rig.market_data.size(), 2u);
  // A leg outside its band: NaN.
  ASSERT_TRUE(rig.positions->take_quote(Value(a_quote("m1", "DCE", 300.0, 2))));
  EXPECT_TRUE(std::isnan(rig.pushed.back().as_map().at(Value("quote")).as_map().at(Value("LastPrice")).as_float()));
}

// While the trader is logged out again (a reconnection) the engine takes no quote in, but it keeps
// the latest of each instrument and takes those in, in the order the instruments came, once the
// trader is logged in: a held lot is then valued at the price its market moved to during the loss
// (the market-data gateway passes on changes only, so that quote may be the last one for long).
// Both roads: the engine's own thread behind the channel, and the engine on the putting thread.
TEST_F(Books, QuotesWhileLoggedOutAreTakenInAfterTheLogin) {
  for (const bool on_putter : {false, true}) {
    SCOPED_TRACE(on_putter ? "engine on the putting thread" : "engine behind the channel");
    fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
    fgtest::PositionsRig rig;
    rig.instruments.instruments.set(Value("a1"), Value(instrument_of("a1", "SHFE", Value(1.0), 10)));
    rig.instruments.instruments.set(Value("b1"), Value(instrument_of("b1", "SHFE", Value(1.0), 10)));
    rig.account() = base_account();
    {
      std::lock_guard lk(rig.lock);
      const Record lot = a_lot("a1", rig.trading_day, "0", 1, 2, 100.0);
      rig.books().details.set(Value(bk::lot_key(lot)), Value(lot));
      rig.books().positions.set(Value("a1"), Value(rec({{"pos_long", Value(2)}, {"pos_short", Value(0)},
                                                        {"open_price_long", Value(100.0)}, {"position_price_long", Value(100.0)},
                                                        {"open_price_short", Value(kNan)}, {"position_price_short", Value(kNan)}})));
      rig.positions->mark(fg::MarkedBook::Details);
    }
    auto quotes_pushed = [&] {
      std::lock_guard lk(rig.seen);
      std::vector<std::pair<std::string, double>> out;
      for (const Value& n : rig.pushed)
        if (const Value* q = n.as_map().find(Value("quote")))
          out.emplace_back(q->as_map().at(Value("InstrumentID")).as_str(), q->as_map().at(Value("LastPrice")).as_float());
      return out;
    };
    auto chan = std::make_shared<fg::ThreadChan>();
    const std::shared_ptr<fg::OwnerChan> in = fg::owner_chan(chan);
    std::thread engine([&] {
      if (on_putter)
        ASSERT_TRUE(rig.positions->run_quotes_on_putter(*chan));
      else
        rig.positions->run_quotes(*in);
    });

    in->put(Value(a_quote("a1", "SHFE", 100.0, 5)));
    ASSERT_TRUE(fgtest::eventually([&] { return quotes_pushed().size() == 1; }));
    rig.login = false;
    in->put(Value(a_quote("a1", "SHFE", 101.0, 6)));
    in->put(Value(a_quote("b1", "SHFE", 60.0, 5)));
    in->put(Value(a_quote("a1", "SHFE", 110.0, 7)));  // the latest of a1 takes the place of the one before
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(quotes_pushed().size(), 1u);  // nothing is taken in while logged out
    rig.login = true;
    EXPECT_TRUE(fgtest::eventually([&] { return quotes_pushed().size() == 3; }));
    in->put(fg::exception_token());
    engine.join();

    const std::vector<std::pair<std::string, double>> want = {{"a1", 100.0}, {"a1", 110.0}, {"b1", 60.0}};
    EXPECT_EQ(quotes_pushed(), want);
    std::lock_guard lk(rig.lock);
    EXPECT_EQ(rig.books().quotes.at(Value("a1")).as_map().at(Value("LastPrice")), Value(110.0));
    EXPECT_EQ(rig.account().at(Value("PositionProfit")), Value(200.0));  // (110 - 100) x 2 x 10
    // The road has ended: what comes now stays in the channel.
    in->put(Value(a_quote("b1", "SHFE", 61.0, 6)));
    EXPECT_EQ(chan->size(), 1u);
  }
  fg::runtime_settings().reset();
}

// The engine on the putting thread: once the road runs and the trader is logged in, a put has
// taken the quote in, and its notices are out, by the time it returns, on the putter's own
// thread; a quote that fails the engine ends the road as it ends the worker of the channel road.
TEST_F(Books, OnThePuttingThreadAPutTakesTheQuoteIn) {
  fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
  fgtest::PositionsRig rig;
  rig.instruments.instruments.set(Value("a1"), Value(instrument_of("a1", "SHFE", Value(1.0), 10)));
  auto chan = std::make_shared<fg::ThreadChan>();
  // Queued before the road starts: taken in first, in order.
  chan->put(Value(a_quote("a1", "SHFE", 99.0, 4)));
  std::exception_ptr ended;
  std::thread engine([&] {
    try {
      rig.positions->run_quotes_on_putter(*chan);
    } catch (...) {
      ended = std::current_exception();
    }
  });
  ASSERT_TRUE(fgtest::eventually([&] {
    std::lock_guard lk(rig.seen);
    return rig.pushed.size() == 1;
  }));
  for (int k = 0; k < 5; ++k) {
    chan->put(Value(a_quote("a1", "SHFE", 100.0 + k, 5 + k)));
    std::lock_guard lk(rig.seen);
    ASSERT_EQ(rig.pushed.size(), 2u + static_cast<size_t>(k));
    EXPECT_EQ(rig.pushed.back().as_map().at(Value("quote")).as_map().at(Value("LastPrice")), Value(100.0 + k));
  }
  EXPECT_TRUE(chan->empty());
  // A quote whose instrument record is broken raises in the engine: the road ends with it.
  rig.instruments.instruments.set(Value("c1"), Value(rec({{"InstrumentID", Value("c1")}})));
  chan->put(Value(a_quote("c1", "SHFE", 100.0, 5)));
  engine.join();
  EXPECT_TRUE(ended != nullptr);
  chan->put(Value(a_quote("a1", "SHFE", 120.0, 20)));
  EXPECT_EQ(chan->size(), 1u);
  fg::runtime_settings().reset();
}

// A quote put before the engine on the putting thread has seen the first login: held, the put
// returning at once, under the live policy; under quotes_wait_for_engine the put itself waits
// until the engine takes the quote in (so the channel's emptiness after a put means "taken in"),
// or, should the road end first, leaves the quote in the channel.
TEST_F(Books, APutBeforeTheFirstLoginWaitsForTheEngineWhenThePolicySaysSo) {
  struct Case {
    const char* name;
    bool wait;
    bool road_ends;  // the trader stops before its first login
  };
  for (const Case c : {Case{"held", false, false}, Case{"waits", true, false}, Case{"waits, road ends", true, true}}) {
    SCOPED_TRACE(c.name);
    fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
    fg::TraderPolicy policy;
    policy.quotes_wait_for_engine = c.wait;
    fgtest::PositionsRig rig(&policy);
    rig.instruments.instruments.set(Value("a1"), Value(instrument_of("a1", "SHFE", Value(1.0), 10)));
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, waiting = false;
    rig.wait_login = [&] {
      std::unique_lock lk(mu);
      waiting = true;  // the road is attached by now
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      return !c.road_ends;
    };
    auto chan = std::make_shared<fg::ThreadChan>();
    std::thread engine([&] { EXPECT_TRUE(rig.positions->run_quotes_on_putter(*chan)); });
    std::atomic<bool> returned{false};
    std::thread putter([&] {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return waiting; });
      }
      chan->put(Value(a_quote("a1", "SHFE", 100.0, 5)));
      returned = true;
    });
    if (c.wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // still inside its put
      EXPECT_FALSE(returned.load());
    } else {
      EXPECT_TRUE(fgtest::eventually([&] { return returned.load(); }));
    }
    EXPECT_TRUE(chan->empty());
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
    putter.join();
    if (c.road_ends) {
      engine.join();
      EXPECT_EQ(chan->size(), 1u);  // left to the channel, as on the channel road
      std::lock_guard lk(rig.seen);
      EXPECT_TRUE(rig.pushed.empty());
      continue;
    }
    if (c.wait) {
      // Taken in on the putter's thread before its put returned.
      std::lock_guard lk(rig.seen);
      EXPECT_EQ(rig.pushed.size(), 1u);
    }
    EXPECT_TRUE(fgtest::eventually([&] {
      std::lock_guard lk(rig.seen);
      return rig.pushed.size() == 1;
    }));
    chan->put(fg::exception_token());
    engine.join();
  }
  fg::runtime_settings().reset();
}

// Notices let go on another thread while the engine writes the cached quotes in place on the
// putting thread: a cached quote still shared with a notice is copied before it is written, and
// the engine never reads the body the notice's holder releases meanwhile (a memory fault under the
// sanitizers, a crash in a long run otherwise). Every notice and the cache carry the figures of
// the quote that made them.
TEST_F(Books, NoticesLetGoOnAnotherThreadWhileQuotesAreWrittenInPlace) {
  fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
  fgtest::PositionsRig rig;
  const std::vector<std::string> ids = {"a1", "a2", "a3", "a4"};
  for (const std::string& id : ids) rig.instruments.instruments.set(Value(id), Value(instrument_of(id, "SHFE", Value(0.5), 10)));
  auto chan = std::make_shared<fg::ThreadChan>();
  std::thread engine([&] { rig.positions->run_quotes_on_putter(*chan); });
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread consumer([&] {
    while (!done.load()) {
      std::vector<Value> taken, copies;
      {
        std::lock_guard lk(rig.seen);
        taken.swap(rig.pushed);
        copies.swap(rig.market_data);
      }
      for (const Value& n : taken) {
        const Record& q = n.as_map().at(Value("quote")).as_map();
        // Turnover = Volume x LastPrice x 10, AveragePrice = Turnover / Volume / 10.
        if (q.at(Value("AveragePrice")).as_float() != q.at(Value("LastPrice")).as_float()) ++wrong;
      }
      // Released here, on this thread, while the engine goes on.
    }
  });
  const int kQuotes = 20000;
  for (int k = 0; k < kQuotes; ++k)
    chan->put(Value(laid_out(a_quote(ids[static_cast<size_t>(k) % ids.size()], "SHFE", 100.0 + k % 97, 10 + k))));
  chan->put(fg::exception_token());
  engine.join();
  done = true;
  consumer.join();
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard lk(rig.lock);
  for (size_t n = 0; n < ids.size(); ++n) {
    const int last = kQuotes - static_cast<int>(ids.size()) + static_cast<int>(n);
    const Record& q = rig.books().quotes.at(Value(ids[n])).as_map();
    EXPECT_EQ(q.at(Value("LastPrice")), Value(100.0 + last % 97)) << ids[n];
    EXPECT_EQ(q.at(Value("Volume")), Value(10 + last)) << ids[n];
  }
  fg::runtime_settings().reset();
}

// Items queued before the road starts are taken in order on both roads: the quotes before a stop
// token are taken in, the token ends the road, and what came after it is not taken in.
TEST_F(Books, AStopTokenEndsEitherRoadAfterTheQuotesBeforeIt) {
  for (const bool on_putter : {false, true}) {
    SCOPED_TRACE(on_putter ? "engine on the putting thread" : "engine behind the channel");
    fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
    fgtest::PositionsRig rig;
    rig.instruments.instruments.set(Value("a1"), Value(instrument_of("a1", "SHFE", Value(1.0), 10)));
    auto chan = std::make_shared<fg::ThreadChan>();
    chan->put(Value(a_quote("a1", "SHFE", 100.0, 5)));
    chan->put(Value(a_quote("a1", "SHFE", 101.0, 6)));
    chan->put(fg::exception_token());
    chan->put(Value(a_quote("a1", "SHFE", 102.0, 7)));
    if (on_putter)
      EXPECT_TRUE(rig.positions->run_quotes_on_putter(*chan));
    else
      rig.positions->run_quotes(*fg::owner_chan(chan));
    std::vector<double> taken;
    for (const Value& n : rig.pushed) taken.push_back(n.as_map().at(Value("quote")).as_map().at(Value("LastPrice")).as_float());
    EXPECT_EQ(taken, (std::vector<double>{100.0, 101.0}));
  }
  fg::runtime_settings().reset();
}
