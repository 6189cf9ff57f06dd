// The kept replay state of the trade fees against the replay it stands for: random days of
// trades on several exchanges, both sides, opens and closes with every flag, date-times out of
// order, TradeIDs that sort as numbers apart from their texts (blanks, leading zeros), TradeIDs
// carried twice, and a book edited or changed behind its index between trades. After every step
// the fee the kept state gives equals the replay's to the last bit, and the accounting
// component's fee of the trade equals its walk.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "trader/accounting/kept_trade_fees.hpp"
#include "trader/accounting/trade_fee_rules.hpp"
#include "trader/common/working_totals.hpp"

#include "accounting_desk.hpp"
#include "book_rules_support.hpp"

using namespace booktest;

namespace {

const char* const kExchanges[] = {"DCE", "CZCE", "SHFE", "INE", "CFFEX", "GFEX"};

Record fee_rates() {
  // Money and volume parts of every rate differ, so a lot priced at the wrong rate shows.
  return rec({{"OpenRatioByMoney", Value(0.0001)}, {"OpenRatioByVolume", Value(1.0)},
              {"CloseRatioByMoney", Value(0.00015)}, {"CloseRatioByVolume", Value(2.0)},
              {"CloseTodayRatioByMoney", Value(0.00025)}, {"CloseTodayRatioByVolume", Value(3.0)}});
}

// A day of random trades booked through the trade book's store function.
struct Day {
  explicit Day(unsigned seed) : rng(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  // The instrument's exchange: "a" DCE, "c" CZCE, "r" SHFE, "m" any of the six per trade.
  std::string exchange_of(const std::string& id) {
    if (id == "a") return "DCE";
    if (id == "c") return "CZCE";
    if (id == "r") return "SHFE";
    return kExchanges[pick(6)];
  }

  std::string time_text() {
    // Mostly a clock that moves on; now and then any time of the day, or none.
    const int roll = pick(10);
    if (roll == 0) return "";
    int second = roll < 7 ? (clock += pick(40)) : 9 * 3600 + pick(6 * 3600);
    second = std::min(second, 23 * 3600 + 59 * 60 + 59);
    char buf[16];
    std::snprintf(buf, sizeof buf, roll == 1 ? "%d:%d:%d" : "%02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
    return buf;
  }

  std::string trade_id_text(int n) {
    // Numbers whose texts sort otherwise: blanks and leading zeros.
    switch (pick(4)) {
      case 0: return "  " + std::to_string(n);
      case 1: return "00" + std::to_string(n);
      default: return std::to_string(n);
    }
  }

  Record trade(const std::string& id, const std::string& tid) {
    const bool open = pick(2) == 0;
    const char* flags[] = {"1", "3", "4"};
    Value volume = pick(4) == 0 ? Value(0.5 * (1 + pick(5))) : Value(1 + pick(5));
    const char* dates[] = {"20250110", "20250110", "20250110", "20250109", "20250111"};
    return rec({{"InstrumentID", Value(id)}, {"ExchangeID", Value(exchange_of(id))}, {"TradeID", Value(tid)},
                {"Direction", Value(pick(2) ? "0" : "1")}, {"OffsetFlag", Value(open ? "0" : flags[pick(3)])},
                {"Price", Value(3000.0 + 0.2 * pick(100))}, {"Volume", volume},
                {"TradeDate", Value(dates[pick(5)])}, {"TradeTime", Value(time_text())}});
  }

  std::mt19937 rng;
  int clock = 9 * 3600;
  int next_id = 1;
  std::vector<std::string> keys;  // book keys of the trades booked
};

const char* const kInstruments[] = {"a", "c", "r", "m"};

// The trades of `id` outside SHFE and INE, in book order, as the walk selects them.
std::vector<Record> side_trades(const Record& book, const std::string& id) {
  std::vector<Record> out;
  for (const auto& [k, v] : book) {
    const Record& t = v.as_map();
    if (bk::is_text(t.at(Value("InstrumentID")), id) && !bk::is_shfe_or_ine(t.at(Value("ExchangeID")))) out.push_back(t);
  }
  return out;
}

std::size_t carriers(const Record& book, const std::string& id, const Value& tid) {
  std::size_t n = 0;
  for (const auto& [k, v] : book) {
    const Record& t = v.as_map();
    n += bk::is_text(t.at(Value("InstrumentID")), id) && t.at(Value("TradeID")) == tid;
  }
  return n;
}

struct Tally {
  int answered = 0, walked = 0, kept_closes = 0;
};

// The kept state's word on the trade under `key` against the walk and the replay.
void check(bk::KeptTradeFees& kept, Record& book, bk::TradeIndex& index, const std::string& key, Tally& tally,
           const std::string& step) {
  const Record t = std::as_const(book).at(Value(key)).as_map();
  const std::string id = t.at(Value("InstrumentID")).as_str();
  const Value tid = t.at(Value("TradeID"));
  const auto found = kept.find(book, index, id, tid.as_str());
  if (!found) {
    ++tally.walked;
    return;
  }
  ++tally.answered;
  const std::size_t n = carriers(book, id, tid);
  ASSERT_EQ(found->carriers, n) << step;
  if (n != 1) return;
  EXPECT_EQ(book.entries()[found->position].first, Value(key)) << step;
  const bool close = !bk::is_text(t.at(Value("OffsetFlag")), "0");
  const bool kept_side = close && !bk::is_shfe_or_ine(t.at(Value("ExchangeID")));
  ASSERT_EQ(found->side >= 0, kept_side) << step;
  if (!kept_side) return;
  ++tally.kept_closes;
  const Record m = fee_rates();
  const std::vector<Record> trades = side_trades(book, id);
  const double fee =
      bk::side_close_fee(t.at(Value("Volume")).as_float(), t, found->opened, found->closed_before, 10.0, m);
  const Value mine = bk::replay_side_fee(trades, Value(found->side ? "1" : "0"), Value("0"), tid, 10.0, m);
  const Value other = bk::replay_side_fee(trades, Value(found->side ? "0" : "1"), Value("0"), tid, 10.0, m);
  ASSERT_TRUE(mine.is_float()) << step;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(fee), std::bit_cast<std::uint64_t>(mine.as_float()))
      << step << ": kept " << fee << ", replay " << mine.as_float();
  EXPECT_EQ(other, Value(0)) << step;
}

}  // namespace

TEST(KeptTradeFees, EqualsTheReplayAfterEveryStep) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    Day day(seed);
    Record book;
    bk::TradeIndex index;
    bk::KeptTradeFees kept;
    Tally tally;
    for (int step = 0; step < 400; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const int roll = day.pick(100);
      std::string key;
      if (roll < 6 && !day.keys.empty()) {
        // A query answer merges a booked trade with other facts.
        key = day.keys[day.pick(static_cast<int>(day.keys.size()))];
        const Record was = std::as_const(book).at(Value(key)).as_map();
        Record again = day.trade(was.at(Value("InstrumentID")).as_str(), was.at(Value("TradeID")).as_str());
        bk::store_trade(book, index, key, again);
      } else {
        std::string id = kInstruments[day.pick(4)];
        if (roll < 9 && day.keys.size() > 1) {
          // A trade leaves the book behind the index's back and the next one of its instrument
          // takes its room: the index is rebuilt and every position after it moves.
          const int at = day.pick(static_cast<int>(day.keys.size()));
          id = std::as_const(book).at(Value(day.keys[at])).as_map().at(Value("InstrumentID")).as_str();
          book.erase(Value(day.keys[at]));
          day.keys.erase(day.keys.begin() + at);
        }
        // Now and then both sides of one match: one TradeID on two orders.
        const std::string tid = roll < 12 && !day.keys.empty()
                                    ? std::as_const(book).at(Value(day.keys.back())).as_map().at(Value("TradeID")).as_str()
                                    : day.trade_id_text(day.next_id++);
        key = "X_" + std::to_string(step) + "_" + tid;
        Record t = day.trade(id, tid);
        // Unreadable: that instrument walks (until an edit mends it) and the others go on.
        if (roll >= 97 && id == "m") t.set(Value("TradeTime"), Value("25:00:00"));
        bk::store_trade(book, index, key, t);
        day.keys.push_back(key);
      }
      check(kept, book, index, key, tally, where);
      // An earlier trade too: its fee after the later ones were taken in.
      check(kept, book, index, day.keys[day.pick(static_cast<int>(day.keys.size()))], tally, where + " (earlier)");
      if (HasFatalFailure()) return;
    }
    // The walks are the instruments holding an unreadable date-time until an edit mends it.
    EXPECT_GT(tally.answered, tally.walked) << seed;
    EXPECT_GT(tally.kept_closes, 100) << seed;
  }
}

namespace {

// An accounting component reading a trade book, rates cached in the instrument records.
struct Desk : fgtest::AccountingDesk {
  Desk() {
    for (const char* id : kInstruments) {
      Record r = instrument(id, id, "0");
      r.set(Value("ExchangeID"), Value(id == std::string("r") ? "SHFE" : "DCE"));
      r.set(Value("VolumeMultiple"), Value(10));
      for (const auto& [k, v] : fee_rates()) r.set(k, v);
      instruments.instruments.set(Value(id), Value(r));
    }
  }
};

}  // namespace

TEST(KeptTradeFees, AccountingFeeOfEachFillEqualsItsWalk) {
  for (unsigned seed : {5u, 6u}) {
    Day day(seed);
    Desk d;
    for (int step = 0; step < 300; ++step) {
      const std::string id = kInstruments[day.pick(4)];
      const int roll = day.pick(100);
      const std::string tid = roll < 5 && !day.keys.empty()
                                  ? std::as_const(d.trades).at(Value(day.keys.back())).as_map().at(Value("TradeID")).as_str()
                                  : day.trade_id_text(day.next_id++);
      const std::string key = "X_" + std::to_string(step) + "_" + tid;
      if (roll >= 5 && roll < 10 && !day.keys.empty()) {
        const std::string& old = day.keys[day.pick(static_cast<int>(day.keys.size()))];
        const Record was = std::as_const(d.trades).at(Value(old)).as_map();
        bk::store_trade(d.trades, d.trade_index, old,
                        day.trade(was.at(Value("InstrumentID")).as_str(), was.at(Value("TradeID")).as_str()));
      }
      bk::store_trade(d.trades, d.trade_index, key, day.trade(id, tid));
      day.keys.push_back(key);
      const Record t = std::as_const(d.trades).at(Value(key)).as_map();
      const Value kept = d.acc.get_trade_commission(Value(id), t.at(Value("TradeID")), Value(false));
      const Value walked = d.acc.trade_commission_by_walk(Value(id), t.at(Value("TradeID")), Value(false));
      ASSERT_EQ(fg::repr(kept), fg::repr(walked)) << "seed " << seed << " step " << step;
    }
    // The day's whole fee and one instrument's: the walk, as before.
    EXPECT_EQ(fg::repr(d.acc.get_trade_commission(Value(""), Value(""), Value(false))),
              fg::repr(d.acc.trade_commission_by_walk(Value(""), Value(""), Value(false))));
    EXPECT_EQ(d.acc.get_trade_commission(Value("a"), Value("no such id"), Value(false)), Value(0.0));
  }
}
