// The running figures of the working orders against the full walk they replace: random order
// lifecycles (booked, acknowledged, part filled, cancelled, finished, replaced with odd fields)
// over futures on every exchange, options and combinations, with rates and quotes moving under
// them; after every step the frozen close volumes, margin and fees equal the walk's bit for bit,
// for the whole account and for every id, and the self-trade guard's candidates give the walk's
// verdict.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/textforms.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/book_index.hpp"
#include "trader/orders/entry_checks.hpp"

#include "accounting_desk.hpp"
#include "book_rules_support.hpp"

using namespace booktest;

namespace {

const Value kFalse(false), kTrue(true);

using Desk = fgtest::AccountingDesk;

struct Listed {
  const char* id;
  const char* exchange;
  const char* options_type;
  bool in_book;  // a combination may lack its own record
};
const Listed kListed[] = {
    {"rb2601", "SHFE", "0", true},   {"sc2601", "INE", "0", true},      {"m2601", "DCE", "0", true},
    {"p2605", "DCE", "0", true},     {"pp2605", "DCE", "0", true},      {"SR601", "CZCE", "0", true},
    {"IF2601", "CFFEX", "0", true},  {"m2601-C-3000", "DCE", "1", true}, {"m2601-P-3000", "DCE", "2", true},
    {"SP m2601&m2605", "DCE", "0", true}, {"SPD p2605&pp2605", "DCE", "0", true},
    {"SP a&b&c", "DCE", "0", false}, {"ghost", "DCE", "0", false},
};

void set_rates(Desk& d, std::mt19937& rng, const std::string& id) {
  Value* found = d.instruments.instruments.find(Value(id));
  if (!found) return;
  Record& r = found->as_map();
  std::uniform_real_distribution<double> money(0.00001, 0.2), volume(0.0, 5.0);
  for (const char* k : {"LongMarginRatioByMoney", "ShortMarginRatioByMoney", "OpenRatioByMoney", "CloseRatioByMoney",
                        "CloseTodayRatioByMoney"})
    r.set(Value(k), Value(money(rng)));
  for (const char* k : {"LongMarginRatioByVolume", "ShortMarginRatioByVolume", "OpenRatioByVolume",
                        "CloseRatioByVolume", "CloseTodayRatioByVolume"})
    r.set(Value(k), Value(volume(rng)));
  if (rng() % 5 == 0) r.set(Value("LongMarginRatioByMoney"), Value(std::nan("")));
}

void list_instruments(Desk& d, std::mt19937& rng) {
  for (const Listed& l : kListed) {
    if (!l.in_book) continue;
    Record r = instrument(l.id, l.id, l.options_type);
    r.set(Value("ExchangeID"), Value(l.exchange));
    r.set(Value("VolumeMultiple"), Value(static_cast<std::int64_t>(5 + rng() % 20)));
    r.set(Value("LongMarginRatio"), Value(0.11));
    r.set(Value("ShortMarginRatio"), Value(0.13));
    d.instruments.instruments.set(Value(l.id), Value(std::move(r)));
    if (rng() % 4) set_rates(d, rng, l.id);  // some stay uncached: the defaults answer
  }
  d.combine.set(Value("r1"), Value(rec({{"CombInstrumentID", Value("SP m2601&m2605")},
                                        {"MarginRateByMoney", Value(0.07)}, {"MarginRateByVolume", Value(1.5)}})));
}

// One order record as a lifecycle step writes it.
Record order_record(std::mt19937& rng, const Listed& l) {
  static const char* flags[] = {"0", "0", "0", "1", "2", "3", "4", "5", "6"};
  static const char* statuses[] = {"a", "3", "3", "1"};
  const bool market = rng() % 12 == 0;
  Value price;
  if (market) {
    price = Value();  // a market order's placeholder: valued at the quote's limit
  } else if (rng() % 6 == 0) {
    price = Value(static_cast<std::int64_t>(100 + rng() % 50));
  } else {
    price = Value(100.0 + static_cast<double>(rng() % 400) / 8.0);
  }
  return rec({{"InstrumentID", Value(l.id)},
              {"ExchangeID", Value(l.exchange)},
              {"OrderStatus", Value(statuses[rng() % 4])},
              {"Direction", Value(rng() % 2 ? "0" : "1")},
              {"CombOffsetFlag", Value(flags[rng() % 9])},
              {"LimitPrice", price},
              {"VolumeTotal", Value(static_cast<std::int64_t>(1 + rng() % 5))},
              {"VolumeTotalOriginal", Value(5)}});
}

std::uint64_t bits(const Value& v) { return std::bit_cast<std::uint64_t>(v.as_float()); }

// The figure, or the text of what it raised.
template <class F>
std::string outcome(F&& f) {
  try {
    const Value v = f();
    return v.is_float() ? "float " + std::to_string(bits(v)) : fg::repr(v);
  } catch (const std::exception& e) {
    return std::string("raised ") + e.what();
  }
}

void expect_same(Desk& d, const std::string& step) {
  std::vector<std::string> ids{"", "m2605", "p2605", "b", "nothing"};
  for (const Listed& l : kListed) ids.emplace_back(l.id);
  for (const std::string& id : ids) {
    const Value v(id);
    ASSERT_EQ(outcome([&] { return d.acc.get_frozen_pos(v); }), outcome([&] { return d.acc.frozen_pos_by_walk(v); }))
        << step << " frozen volumes of '" << id << "'";
    for (const Value& block : {kFalse, kTrue}) {
      ASSERT_EQ(outcome([&] { return d.acc.get_frozen_margin(v, block); }),
                outcome([&] { return d.acc.frozen_margin_by_walk(v, block); }))
          << step << " frozen margin of '" << id << "'";
      ASSERT_EQ(outcome([&] { return d.acc.get_frozen_commission(v, block); }),
                outcome([&] { return d.acc.frozen_commission_by_walk(v, block); }))
          << step << " frozen fees of '" << id << "'";
    }
  }
}

}  // namespace

TEST(WorkingTotals, RandomLifecyclesEqualTheWalk) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 rng(seed);
    Desk d;
    list_instruments(d, rng);
    std::vector<std::string> keys;
    int next = 0;
    bool saw_running_change = false;
    for (int step = 0; step < 400; ++step) {
      const std::string label = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const unsigned what = rng() % 20;
      std::lock_guard lk(d.mu);
      if (keys.empty() || what < 6) {  // book a new order
        const Listed& l = kListed[rng() % std::size(kListed)];
        const std::string key = "o" + std::to_string(++next);
        fg::books::store_order(d.orders, d.order_index, key, order_record(rng, l));
        keys.push_back(key);
      } else if (what < 14) {  // a return for a booked order
        const std::string& key = keys[rng() % keys.size()];
        Record& o = d.orders.at(Value(key)).as_map();
        const Value* vt = o.find(Value("VolumeTotal"));
        const std::int64_t left = vt && vt->is_int() ? vt->as_int() : 1;
        Record change;
        switch (rng() % 7) {
          case 0:  // acknowledged
            change = rec({{"OrderStatus", Value("3")}, {"OrderSysID", Value(key)}});
            break;
          case 1:  // part filled, still queueing, or part filled and gone
            change = rec({{"OrderStatus", Value(rng() % 3 ? "1" : "2")},
                          {"VolumeTotal", Value(std::max<std::int64_t>(0, left - 1))}});
            break;
          case 2:  // filled
            change = rec({{"OrderStatus", Value("0")}, {"VolumeTotal", Value(0)}});
            break;
          case 3:  // cancelled, or refused
            change = rec({{"OrderStatus", Value(rng() % 2 ? "5" : "4")}});
            break;
          case 4:  // a market placeholder priced by its return
            change = rec({{"LimitPrice", Value(100.0 + static_cast<double>(rng() % 40))}});
            break;
          case 5:  // back to working (a replayed return)
            change = rec({{"OrderStatus", Value(rng() % 2 ? "a" : "3")}});
            break;
          default:  // an odd field: a text volume, or a text price
            change = rng() % 2 ? rec({{"VolumeTotal", Value("2")}}) : rec({{"LimitPrice", Value("x")}});
            break;
        }
        fg::books::store_order(d.orders, d.order_index, key, std::move(change));
      } else if (what < 16) {  // rates move (a rate answer merged, a NaN by-money rate)
        set_rates(d, rng, kListed[rng() % std::size(kListed)].id);
        saw_running_change = true;
      } else if (what < 18) {  // a quote with limits arrives or moves
        const Listed& l = kListed[rng() % std::size(kListed)];
        d.quotes.set(Value(l.id), Value(rec({{"UpperLimitPrice", Value(150.0 + rng() % 10)},
                                             {"LowerLimitPrice", Value(50.0 + rng() % 10)}})));
      } else if (what == 18) {  // a record without a field the walk reads
        const std::string key = "o" + std::to_string(++next);
        Record r = order_record(rng, kListed[rng() % 6]);
        r.erase(Value(rng() % 2 ? "VolumeTotal" : "ExchangeID"));
        fg::books::store_order(d.orders, d.order_index, key, std::move(r));
        keys.push_back(key);
      } else {  // an instrument id that is no text: the walk answers while it works
        const std::string key = "o" + std::to_string(++next);
        Record r = order_record(rng, kListed[0]);
        r.set(Value("InstrumentID"), Value(7));
        r.set(Value("OrderStatus"), Value("3"));
        fg::books::store_order(d.orders, d.order_index, key, std::move(r));
        expect_same(d, label + " (id no text)");
        fg::books::store_order(d.orders, d.order_index, key, rec({{"OrderStatus", Value("5")}}));
      }
      expect_same(d, label);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(saw_running_change);
  }
}

// A book of many working orders on one instrument: after each change the running figures are
// the walk's, the changes falling at the front, in the middle and at the end of the series.
TEST(WorkingTotals, ChangesAnywhereInALongSeries) {
  std::mt19937 rng(11);
  Desk d;
  list_instruments(d, rng);
  set_rates(d, rng, "rb2601");
  std::lock_guard lk(d.mu);
  for (int k = 0; k < 300; ++k) {
    Record r = order_record(rng, kListed[0]);
    r.set(Value("OrderStatus"), Value("3"));
    r.set(Value("LimitPrice"), Value(3000.0 + static_cast<double>(k % 97) / 3.0));
    fg::books::store_order(d.orders, d.order_index, "o" + std::to_string(k), std::move(r));
  }
  expect_same(d, "booked");
  for (int k : {0, 150, 299, 1, 298, 77}) {
    fg::books::store_order(d.orders, d.order_index, "o" + std::to_string(k),
                           rec({{"OrderStatus", Value("1")}, {"VolumeTotal", Value(1)}}));
    expect_same(d, "part filled " + std::to_string(k));
    fg::books::store_order(d.orders, d.order_index, "o" + std::to_string(k), rec({{"OrderStatus", Value("0")}}));
    expect_same(d, "finished " + std::to_string(k));
  }
}

// The self-trade guard reading only the orders resting at the touch gives the verdict (and the
// refusal text) of the guard reading every opposite order.
TEST(WorkingTotals, SelfTradeCandidatesGiveTheWalksVerdict) {
  std::mt19937 rng(5);
  fg::books::OrderIndex x;
  Record book;
  const fg::books::NowFn now = [] { return fg::books::SysClock::time_point{}; };
  auto candidates = [&](const Record& i, const Record& quote) {
    // As order entry reads them: the level at the touch of the opposite side.
    const bool sell = fg::books::is_text(i.at(Value("Direction")), "Sell");
    const Value* touch = quote.find(Value(sell ? "BidPrice1" : "AskPrice1"));
    const auto at = fg::books::touch_candidates(fg::books::in_step(book, x).working, "rb2601", sell ? "0" : "1", touch);
    EXPECT_TRUE(at.has_value());
    std::vector<Record> out;
    if (at)
      for (std::size_t pos : *at) out.push_back(book.entries()[pos].second.as_map());
    return out;
  };
  auto all_opposite = [&](const Record& i) {
    const bool sell = fg::books::is_text(i.at(Value("Direction")), "Sell");
    std::vector<Record> out;
    for (const auto& [k, v] : book) {
      const Record& o = v.as_map();
      if (o.at(Value("InstrumentID")) == Value("rb2601") && fg::books::is_alive_status(o.at(Value("OrderStatus"))) &&
          o.at(Value("Direction")) == Value(sell ? "0" : "1"))
        out.push_back(o);
    }
    return out;
  };
  int refusals = 0;
  for (int step = 0; step < 600; ++step) {
    const std::string key = "o" + std::to_string(rng() % 60);
    const double p = 3500.0 + static_cast<double>(rng() % 6);
    const Value price = rng() % 5 == 0 ? Value(static_cast<std::int64_t>(p)) : Value(p);
    fg::books::store_order(book, x, key,
                           rec({{"InstrumentID", Value(rng() % 4 ? "rb2601" : "rb2605")},
                                {"OrderStatus", Value(rng() % 3 ? "3" : "5")},
                                {"Direction", Value(rng() % 2 ? "0" : "1")},
                                {"LimitPrice", rng() % 20 ? price : Value("x")},
                                {"VolumeTotal", Value(static_cast<std::int64_t>(1 + rng() % 3))}}));
    const Record quote = rec({{"AskPrice1", Value(3500.0 + static_cast<double>(rng() % 6))},
                              {"BidPrice1", Value(3500.0 + static_cast<double>(rng() % 6))}});
    const Record i = rec({{"InstrumentID", Value("rb2601")},
                          {"Direction", Value(rng() % 2 ? "Buy" : "Sell")},
                          {"LimitPrice", Value(3500.0 + static_cast<double>(rng() % 6))}});
    const std::string walked = fg::entry::check_self_trade(i, quote, all_opposite(i), now);
    ASSERT_EQ(fg::entry::check_self_trade(i, quote, candidates(i, quote), now), walked) << "step " << step;
    refusals += !walked.empty();
  }
  EXPECT_GT(refusals, 20);
}
