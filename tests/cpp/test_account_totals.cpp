// The lot book's account totals kept by the positions component agree with the account
// recompute's walk over the book: futures open and closed, options at a quote within its limits
// and at their settlement price, a lot without instrument record; and after a lot changes and
// its writer marks it; and a tree grown by more new instruments at once than it has room for.
#include <gtest/gtest.h>

#include <string>

#include "positions_rig.hpp"
#include "trader/common/marked_book.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/trades/account_recompute.hpp"

using fg::Record;
using fg::Value;

namespace {

Record instrument(const std::string& id, const char* options_type) {
  return Record{{"InstrumentID", Value(id)}, {"ExchangeID", Value("DCE")}, {"VolumeMultiple", Value(10)},
                {"OptionsType", Value(options_type)}, {"PriceTick", Value(1.0)}, {"ProductClass", Value("1")}};
}

Record lot(const std::string& id, const char* dir, const char* tid, int volume, double open, double settle,
           double ppbd, double ppbt, double cpbd) {
  return Record{{"InstrumentID", Value(id)},   {"OpenDate", Value("20240301")},   {"Direction", Value(dir)},
                {"TradeID", Value(tid)},        {"TradeType", Value("0")},         {"Volume", Value(volume)},
                {"OpenPrice", Value(open)},     {"SettlementPrice", Value(settle)}, {"PositionProfitByDate", Value(ppbd)},
                {"PositionProfitByTrade", Value(ppbt)}, {"CloseProfitByDate", Value(cpbd)}};
}

struct Rig : fgtest::PositionsRig {
  // `flat`: no lots yet, the account totals taken once (a trader that started flat).
  explicit Rig(bool flat = false) {
    instruments.instruments.set(Value("m2405"), Value(instrument("m2405", "0")));
    instruments.instruments.set(Value("m2405-C-3000"), Value(instrument("m2405-C-3000", "1")));
    instruments.instruments.set(Value("m2405-P-2900"), Value(instrument("m2405-P-2900", "2")));
    if (flat) {
      std::lock_guard lk(lock);
      positions->account_totals();
      return;
    }
    for (Record l : {lot("m2405", "0", "1", 2, 3000.0, 3010.0, 30.0, 50.0, 5.0),
                     lot("m2405", "1", "2", 0, 3000.0, 3010.0, 99.0, 99.0, 7.0),  // closed: only its close profit
                     lot("m2405-C-3000", "0", "3", 2, 50.0, 52.0, 0.0, 0.0, 11.0),  // quoted within limits
                     lot("m2405-P-2900", "1", "4", 1, 35.0, 30.0, 0.0, 0.0, 13.0),  // no quote: settlement
                     lot("zz9999", "0", "5", 3, 1.0, 1.0, 1000.0, 1000.0, 1000.0)}) {  // no record: left out
      const std::string key = fg::books::lot_key(l);
      books().details.set(Value(key), Value(std::move(l)));
    }
    books().quotes.set(Value("m2405-C-3000"), Value(Record{{"LastPrice", Value(55.0)},
                                                           {"LowerLimitPrice", Value(40.0)},
                                                           {"UpperLimitPrice", Value(60.0)}}));
    positions->mark(fg::MarkedBook::Details);
  }
  // A lot appended to the book and marked by instrument, as a trade or a detail answer does.
  void add_lot(Record l) {
    std::lock_guard lk(lock);
    const std::string id = l.at(Value("InstrumentID")).as_str();
    const std::string key = fg::books::lot_key(l);
    books().details.set(Value(key), Value(std::move(l)));
    positions->mark(fg::MarkedBook::Details, id);
  }
  // Both forms of the recompute on copies of one account; the fields each wrote.
  std::pair<Record, Record> both() {
    const Record base{{"local_timestamp", Value(0.0)}, {"static_balance", Value(100000.0)}, {"Commission", Value(0.0)},
                      {"CashIn", Value(0.0)},          {"FrozenCash", Value(0.0)},          {"DeliveryMargin", Value(0.0)}};
    const Record trade{{"InstrumentID", Value("m2405")}, {"Direction", Value("0")}, {"Volume", Value(1)},
                       {"Price", Value(3000.0)}};
    const fg::trades::AccountInputs inputs{Value(0.0), Value(0.0), Value(7000.0), 10.0};
    Record walked = base, kept = base;
    std::lock_guard lk(lock);
    fg::trades::recompute_account(walked, books().details, instruments.instruments, books().quotes, trade, inputs, 1.0);
    const fg::Positions::AccountTotals s = positions->account_totals();
    fg::trades::recompute_account(kept, fg::trades::LotTotals{s.close_profit, s.position_profit, s.float_profit,
                                                              s.option_value},
                                  instruments.instruments, trade, inputs, 1.0);
    return {walked, kept};
  }
};

TEST(AccountTotals, KeptTotalsAgreeWithTheWalkOverTheBook) {
  Rig r;
  auto [walked, kept] = r.both();
  EXPECT_EQ(kept, walked);
  // The figures themselves: 5 + 7 (futures, closed lot included); 30 open; 50 + option floats
  // 2 x 10 x (55 - 50) and -1 x 10 x (30 - 35); options 2 x 10 x 55 - 1 x 10 x 30.
  EXPECT_EQ(kept.at(Value("CloseProfit")), Value(12.0));
  EXPECT_EQ(kept.at(Value("PositionProfit")), Value(30.0));
  EXPECT_EQ(kept.at(Value("float_profit")), Value(200.0));
  EXPECT_EQ(kept.at(Value("option_value")), Value(800.0));

  // A writer changes a lot and marks its instrument: the kept totals follow.
  {
    std::lock_guard lk(r.lock);
    Record& l = r.books().details.at(Value("m240520240301010")).as_map();
    l.set(Value("Volume"), Value(0));
    l.set(Value("CloseProfitByDate"), Value(105.0));
    r.positions->mark(fg::MarkedBook::Details, "m2405");
  }
  auto [walked2, kept2] = r.both();
  EXPECT_EQ(kept2, walked2);
  EXPECT_EQ(kept2.at(Value("CloseProfit")), Value(112.0));
  EXPECT_EQ(kept2.at(Value("PositionProfit")), Value(0.0));
}

// A flat start leaves room for one instrument; lots of many new instruments arriving between two
// refreshes all go into the tree at once (under AddressSanitizer a tree grown one slot at a time
// past its room fails here), and the totals still equal the walk over the book. Later growth
// past the rebuilt room, one instrument at a time and in a bunch, keeps agreeing.
TEST(AccountTotals, ManyNewInstrumentsAtOnceGrowTheTree) {
  Rig r(true);
  auto [walked0, kept0] = r.both();
  EXPECT_EQ(kept0, walked0);
  int trade = 0;
  auto add_futures = [&](int from, int to) {
    for (int n = from; n < to; ++n) {
      const std::string id = "c" + std::to_string(2400 + n);
      {
        std::lock_guard lk(r.lock);
        r.instruments.instruments.set(Value(id), Value(instrument(id, "0")));
      }
      ++trade;
      r.add_lot(lot(id, n % 2 ? "1" : "0", std::to_string(trade).c_str(), 1 + n % 3, 2000.0 + n, 2001.0 + n,
                    1.0 + n, 2.0 + n, 0.5 * n));
    }
  };
  add_futures(0, 5);
  auto [walked1, kept1] = r.both();
  EXPECT_EQ(kept1, walked1);
  EXPECT_EQ(kept1.at(Value("PositionProfit")), Value(15.0));  // 1 + 2 + 3 + 4 + 5
  add_futures(5, 6);
  auto [walked2, kept2] = r.both();
  EXPECT_EQ(kept2, walked2);
  add_futures(6, 40);
  r.add_lot(lot("m2405-C-3000", "0", "99", 2, 50.0, 52.0, 0.0, 0.0, 0.0));
  auto [walked3, kept3] = r.both();
  EXPECT_EQ(kept3, walked3);
  EXPECT_EQ(kept3.at(Value("option_value")), Value(1040.0));  // 2 x 10 x 52, no quote
}

}  // namespace
