// The recorder: which instruments a data set holds, its instrument table's rates and option
// costs, and its quote rows: fields, trading day against calendar day at night, day rolls,
// combinations from their legs, and the same rows for the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/simfront/sim_market.hpp"
#include "platform/simfront/sim_recorder.hpp"
#include "platform/simfront/sim_trading_hours.hpp"
#include "platform/simfront/sim_world.hpp"

namespace {

// Loads the world file once, on the first call, into a function-local static; every test then
// reads the same world object, so a value one test reads from world() is the one the recorder used
// in another.
const fgsim::SimWorld& world() {
  static const fgsim::SimWorld w = fgsim::load_world_file(std::string(FG_SOURCE_DIR) + "/data/simworld.json");
  return w;
}

// Fills RecordOptions from the arguments, by default two days of forty steps each with seed 1.
// Each call records afresh, so two calls with equal arguments are how the tests compare repeated
// recordings.
fgsim::BacktestData record(std::vector<std::string> ids, int days = 2, int steps = 40, std::uint64_t seed = 1) {
  fgsim::RecordOptions o;
  o.instruments = std::move(ids);
  o.days = days;
  o.steps = steps;
  o.seed = seed;
  return fgsim::record_backtest_data(world(), o);
}

// Returns the first series whose instrument id matches; an id that was not recorded throws
// out_of_range carrying the id, so the failing test names the instrument instead of reading a
// wrong series.
const fgsim::QuoteSeries& series(const fgsim::BacktestData& d, const std::string& id) {
  for (const auto& q : d.quotes)
    if (q.instrument_id == id) return q;
  throw std::out_of_range(id);
}

// Copies the instrument's fields into a map so the tests can use at() for required keys and
// count() for keys that only some instruments carry; an unrecorded id throws out_of_range with the
// id.
std::map<std::string, CtpValue> fields(const fgsim::BacktestData& d, const std::string& id) {
  for (const auto& e : d.instruments)
    if (e.id == id) return {e.fields.begin(), e.fields.end()};
  throw std::out_of_range(id);
}

// Numeric fields are stored either as int or as double; both come back as double, so
// VolumeMultiple stored as int 10 reads as 10.0. A text field here makes std::get throw
// bad_variant_access.
double number(const std::map<std::string, CtpValue>& f, const std::string& key) {
  const CtpValue& v = f.at(key);
  return std::holds_alternative<int>(v) ? std::get<int>(v) : std::get<double>(v);
}

// TXT passes sizeof of the field itself, so it needs a fixed-size char array; given a pointer it
// would pass the pointer's size instead.
std::string text(const char* s, std::size_t n) { return std::string(ctp_text(s, n)); }
#define TXT(field) text(field, sizeof(field))

TEST(SimRecorder, ACombinationBringsItsLegsAndAnOptionItsUnderlyingInTheWorldsOrder) {
  // Three instruments are asked for, in an order unlike the world's; the recording also adds the
  // spread's two legs and the option's underlying.
  const auto d = record({"SP m2705&m2709", "m2705-C-2900", "au2706"}, 1, 4);
  std::vector<std::string> ids;
  for (const auto& e : d.instruments) ids.push_back(e.id);
  // The result follows the world's order, not the request's order; m2705 appears once although
  // both the option and the spread bring it.
  EXPECT_EQ(ids, (std::vector<std::string>{"au2706", "m2705", "m2709", "m2705-C-2900", "SP m2705&m2709"}));
  ASSERT_EQ(d.quotes.size(), ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    EXPECT_EQ(d.quotes[k].instrument_id, ids[k]);
    EXPECT_EQ(d.quotes[k].rows.size(), 4u);
  }
  // The data set's balance is the world account's PreBalance.
  EXPECT_EQ(d.balance, world().account.PreBalance);
  EXPECT_EQ(d.trading_days, std::vector<std::string>{"20261214"});
  // An empty request records every instrument in the world.
  EXPECT_EQ(record({}, 1, 1).instruments.size(), world().instruments.size());  // none named: the world
}

TEST(SimRecorder, RefusesWhatItCannotRecord) {
  // In turn: an unknown id, zero days, zero steps, and more steps than the day's sessions hold
  // half seconds.
  EXPECT_THROW(record({"xx9999"}), std::invalid_argument);
  EXPECT_THROW(record({"rb2705"}, 0), std::invalid_argument);
  EXPECT_THROW(record({"rb2705"}, 1, 0), std::invalid_argument);
  EXPECT_THROW(record({"IF2701"}, 1, 240 * 120 + 1), std::invalid_argument);  // 4 h of half seconds
}

TEST(SimRecorder, InstrumentTableCarriesTheBackTestRates) {
  // One day of one step is enough here, since the instrument table is checked and not the quote
  // rows.
  const auto d = record({"rb2705", "au2706", "m2705-C-2900", "SP m2705&m2709"}, 1, 1);
  struct Case {
    const char* id;
    double margin_rate;  // long margin rate by money
    double lot_fee;      // open fee of one lot at the pre-settlement price
  };
  for (const Case& c : {
           Case{"rb2705", 0.09, 3.3},        // 0.0001 x 3300 x 10, to the fen
           Case{"au2706", 0.1, 10.0},        // by volume
           Case{"m2705", 0.09, 1.51},        // the product's rates
           Case{"m2705-C-2900", 0.0, 1.0},   // an option's buyer pays no margin
           Case{"SP m2705&m2709", 0.0, 0.0}  // the legs carry a spread's margin and fees
       }) {
    SCOPED_TRACE(c.id);
    const auto f = fields(d, c.id);
    EXPECT_EQ(number(f, "OpenRatioByMoney"), c.margin_rate);
    EXPECT_EQ(number(f, "OpenRatioByVolume"), c.lot_fee);
    EXPECT_EQ(std::get<std::string>(f.at("InstrumentID")), c.id);
    EXPECT_EQ(std::get<std::string>(f.at("ExchangeID")), TXT(world().instrument(c.id)->ExchangeID));
    for (const char* key : {"VolumeMultiple", "PriceTick", "ProductClass", "OptionsType", "StrikePrice"})
      EXPECT_TRUE(f.count(key)) << key;
    // Only the option carries FixedMargin, and the spread gets no key of its own.
    EXPECT_EQ(f.count("FixedMargin"), std::string(c.id) == "m2705-C-2900" ? 1u : 0u);
  }
  const auto rb = fields(d, "rb2705");
  EXPECT_EQ(std::get<std::string>(rb.at("ProductClass")), "1");
  EXPECT_EQ(std::get<std::string>(rb.at("OptionsType")), "");  // NUL flag: empty text
  EXPECT_EQ(std::get<int>(rb.at("VolumeMultiple")), 10);
}

TEST(SimRecorder, OptionCostFieldsGiveTheFrontsMarginAtAnyPremium) {
  const auto d = record({"m2705-C-2900", "m2705-P-3000"}, 1, 1);
  for (const char* id : {"m2705-C-2900", "m2705-P-3000"}) {
    SCOPED_TRACE(id);
    const auto f = fields(d, id);
    const auto& opt = *world().instrument(id);
    const double vm = opt.VolumeMultiple;
    // Royalty is the whole lot's premium at the pre-settlement price, that price times the volume
    // multiple.
    EXPECT_EQ(number(f, "Royalty"), world().quote_bases.at(id).pre_settlement * vm);
    EXPECT_EQ(number(f, "StrikePrice"), opt.StrikePrice);
    EXPECT_EQ(std::get<std::string>(f.at("OptionsType")), std::string(1, opt.OptionsType));
    // The back-test's sold-lot margin: the larger of premium + FixedMargin and MiniMargin.
    for (double premium : {0.5, 30.5, 85.5, 200.0, 400.0}) {
      SCOPED_TRACE(premium);
      // The front's margin of one lot sold at that premium.
      const fgsim::Margins front = fgsim::lot_margin(world(), opt, THOST_FTDC_D_Sell, 1, premium);
      // The premium of the whole lot; with a volume multiple of 10, a premium of 30.5 gives 305.
      const double p = premium * vm;
      // EXPECT_DOUBLE_EQ allows a few units in the last place, because the fields and the front
      // reach the margin by separate arithmetic.
      EXPECT_DOUBLE_EQ(std::max(p + number(f, "FixedMargin"), number(f, "MiniMargin")), front.investor);
      EXPECT_DOUBLE_EQ(std::max(p + number(f, "ExchFixedMargin"), number(f, "ExchMiniMargin")), front.exchange);
    }
    for (const char* key : {"CloseRatioByMoney", "CloseRatioByVolume", "CloseTodayRatioByMoney",
                            "CloseTodayRatioByVolume", "StrikeRatioByMoney", "StrikeRatioByVolume"})
      EXPECT_TRUE(f.count(key)) << key;
    // The strike fee is one per lot, by volume.
    EXPECT_EQ(number(f, "StrikeRatioByVolume"), 1.0);
  }
}

TEST(SimRecorder, RowsCarryTradingDayAndCalendarDayAcrossMidnight) {
  // Gold trades at night and the index future does not, so between them the two instruments cover
  // all three kinds of instant.
  const auto d = record({"au2706", "IF2701"}, 2, 60);
  EXPECT_EQ(d.trading_days, (std::vector<std::string>{"20261214", "20261215"}));
  struct Seen {
    int night_before_midnight = 0, night_after_midnight = 0, day = 0;
  };
  std::map<std::string, Seen> seen;
  for (const auto& s : d.quotes) {
    for (const auto& r : s.rows) {
      SCOPED_TRACE(s.instrument_id + " " + TXT(r.d.TradingDay) + " " + TXT(r.d.ActionDay) + " " + TXT(r.d.UpdateTime));
      const std::string trading = TXT(r.d.TradingDay), action = TXT(r.d.ActionDay);
      const std::int64_t td = fgsim::day_number(trading);
      // instant_ms is the day number times 86400000 plus the milliseconds into that calendar day,
      // so the quotient is the calendar day and the remainder the time of day.
      const std::int64_t ms = r.instant_ms % 86400000;
      EXPECT_EQ(action, fgsim::day_text(r.instant_ms / 86400000));
      char t[16];
      // Builds HH:MM:SS from the time of day; 75600000 ms gives 21:00:00.
      std::snprintf(t, sizeof t, "%02d:%02d:%02d", int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60));
      EXPECT_EQ(TXT(r.d.UpdateTime), t);
      EXPECT_EQ(r.d.UpdateMillisec, ms % 1000);
      EXPECT_TRUE(r.d.UpdateMillisec == 0 || r.d.UpdateMillisec == 500);
      EXPECT_EQ(TXT(r.d.InstrumentID), s.instrument_id);
      auto& k = seen[s.instrument_id + " " + trading];
      // Night rows belong to the next trading day, so their evening is the trading day before,
      // with weekends skipped.
      const std::int64_t evening = fgsim::previous_trading_day(td);
      if (ms >= 21 * 3600000) {
        ++k.night_before_midnight;  // the evening of the trading day before
        EXPECT_EQ(fgsim::day_number(action), evening);
      } else if (ms < 9 * 3600000) {
        ++k.night_after_midnight;  // the calendar day after that evening (Saturday for Monday)
        EXPECT_EQ(fgsim::day_number(action), evening + 1);
        EXPECT_LT(ms, 2 * 3600000 + 30 * 60000);
      } else {
        ++k.day;
        EXPECT_EQ(action, trading);
        // The day session ends before 15:15, the latest close among the products.
        EXPECT_LT(ms, 15 * 3600000 + 15 * 60000);
      }
    }
  }
  // Monday's night is Friday evening and Saturday morning; Tuesday's is Monday's evening.
  for (const char* day : {"20261214", "20261215"}) {
    SCOPED_TRACE(day);
    const Seen gold = seen.at(std::string("au2706 ") + day);
    EXPECT_GT(gold.night_before_midnight, 0);
    EXPECT_GT(gold.night_after_midnight, 0);
    EXPECT_GT(gold.day, 0);
    // Every one of a trading day's 60 steps falls into exactly one of the three parts.
    EXPECT_EQ(gold.night_before_midnight + gold.night_after_midnight + gold.day, 60);
    const Seen index = seen.at(std::string("IF2701 ") + day);  // CFFEX: no night
    EXPECT_EQ(index.night_before_midnight + index.night_after_midnight, 0);
    EXPECT_EQ(index.day, 60);
  }
  // The first row of the recording is Monday's night, which starts on Friday evening, so its
  // ActionDay is Friday.
  EXPECT_EQ(TXT(series(d, "au2706").rows.front().d.ActionDay), "20261211");
}

TEST(SimRecorder, EachDayOpensFreshAndSettlesOnTheDayBefore) {
  // m2705 is recorded as the option's underlying and is checked like the other two.
  const auto d = record({"rb2705", "m2705-C-2900"}, 3, 30);
  for (const char* id : {"rb2705", "m2705-C-2900", "m2705"}) {
    SCOPED_TRACE(id);
    const auto& rows = series(d, id).rows;
    ASSERT_EQ(rows.size(), 90u);
    const auto& inst = *world().instrument(id);
    for (int day = 0; day < 3; ++day) {
      SCOPED_TRACE(day);
      // The sentinels are replaced by the first price, so each day's high and low start from that
      // day's own rows.
      double high = -1e300, low = 1e300;
      long turnover_volume = 0;
      for (int k = 0; k < 30; ++k) {
        const auto& q = rows[static_cast<std::size_t>(day * 30 + k)].d;
        high = std::max(high, q.LastPrice);
        low = std::min(low, q.LastPrice);
        EXPECT_EQ(q.OpenPrice, rows[static_cast<std::size_t>(day * 30)].d.LastPrice);
        EXPECT_EQ(q.HighestPrice, high);
        EXPECT_EQ(q.LowestPrice, low);
        // turnover_volume restarts at 0 each day, so the first row also needs a positive volume.
        EXPECT_GT(q.Volume, turnover_volume);  // the day's volume grows from nothing
        turnover_volume = q.Volume;
        EXPECT_LE(q.LastPrice, q.UpperLimitPrice);
        EXPECT_GE(q.LastPrice, q.LowerLimitPrice);
        // A bid at or above the ask is allowed only when one side of the book is empty.
        EXPECT_TRUE(q.BidPrice1 < q.AskPrice1 || q.AskVolume1 == 0 || q.BidVolume1 == 0);
        // Close and settlement stay zero while the day trades; they only show up as the next day's
        // PreClosePrice and PreSettlementPrice.
        EXPECT_EQ(q.ClosePrice, 0.0);
        EXPECT_EQ(q.SettlementPrice, 0.0);
      }
      EXPECT_LE(rows[static_cast<std::size_t>(day * 30)].d.Volume, 20);
      if (day == 0) {
        EXPECT_EQ(rows[0].d.PreSettlementPrice, world().quote_bases.at(id).pre_settlement);
        continue;
      }
      // The day before settles at its volume-weighted price, to the tick; its last price closes.
      const auto& before = rows[static_cast<std::size_t>(day * 30 - 1)].d;
      const auto& first = rows[static_cast<std::size_t>(day * 30)].d;
      // The day's average price per unit: turnover 330000 over volume 10 with a multiple of 10
      // gives 3300.
      const double average = before.Turnover / before.Volume / inst.VolumeMultiple;
      // Settlement is rounded to the tick, so it can differ from the average by half a tick; 1e-9
      // absorbs floating error.
      EXPECT_NEAR(first.PreSettlementPrice, average, inst.PriceTick / 2 + 1e-9);
      EXPECT_EQ(first.PreClosePrice, before.LastPrice);
      EXPECT_EQ(first.PreOpenInterest, before.OpenInterest);
      // The limits move with it; an option's band is its underlying's new pre-settlement's share.
      const double under = fgsim::is_option(inst) ? series(d, "m2705").rows[static_cast<std::size_t>(day * 30)].d.PreSettlementPrice : 0.0;
      const double band = fgsim::limit_band(world(), inst, first.PreSettlementPrice, under);
      EXPECT_EQ(first.UpperLimitPrice, fgsim::round_to_tick(first.PreSettlementPrice + band, inst.PriceTick));
      // The lower limit never drops below one tick, even when the band is wider than the price.
      EXPECT_EQ(first.LowerLimitPrice,
                std::max(inst.PriceTick, fgsim::round_to_tick(first.PreSettlementPrice - band, inst.PriceTick)));
    }
  }
}

TEST(SimRecorder, ASpreadIsItsFirstLegLessItsSecondAtTheSameInstant) {
  const auto d = record({"SP m2705&m2709"}, 2, 25);
  const auto& spread = series(d, "SP m2705&m2709").rows;
  const auto& a = series(d, "m2705").rows;
  const auto& b = series(d, "m2709").rows;
  // Two days of 25 steps each.
  ASSERT_EQ(spread.size(), 50u);
  for (std::size_t k = 0; k < spread.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(spread[k].instant_ms, a[k].instant_ms);
    EXPECT_EQ(spread[k].instant_ms, b[k].instant_ms);
    EXPECT_EQ(spread[k].d.LastPrice, a[k].d.LastPrice - b[k].d.LastPrice);
    EXPECT_EQ(spread[k].d.PreSettlementPrice, a[k].d.PreSettlementPrice - b[k].d.PreSettlementPrice);
    // A spread is bought at the first leg's bid and the second leg's ask, so its bid is the one
    // less the other.
    EXPECT_EQ(spread[k].d.BidPrice1, a[k].d.BidPrice1 - b[k].d.AskPrice1);
    EXPECT_EQ(TXT(spread[k].d.TradingDay), TXT(a[k].d.TradingDay));
    // Rows 0 to 24 are the first day and 25 to 49 the second; each day opens on its own first row.
    EXPECT_EQ(spread[k].d.OpenPrice, spread[k < 25 ? 0 : 25].d.LastPrice);  // opens on each day's first
  }
}

// Compares the whole quote struct byte by byte, padding and the bytes after each text's terminator
// included, so equal rows must be recorded identically, not only equal field by field.
bool same_rows(const fgsim::QuoteSeries& x, const fgsim::QuoteSeries& y) {
  if (x.rows.size() != y.rows.size()) return false;
  for (std::size_t k = 0; k < x.rows.size(); ++k)
    if (x.rows[k].instant_ms != y.rows[k].instant_ms ||
        std::memcmp(&x.rows[k].d, &y.rows[k].d, sizeof x.rows[k].d) != 0)
      return false;
  return true;
}

TEST(SimRecorder, TheSameSeedGivesTheSameRowsWhateverElseIsRecorded) {
  const auto one = record({"rb2705", "SP m2705&m2709"}, 2, 30, 7);
  const auto again = record({"rb2705", "SP m2705&m2709"}, 2, 30, 7);
  ASSERT_EQ(one.quotes.size(), again.quotes.size());
  for (std::size_t k = 0; k < one.quotes.size(); ++k) EXPECT_TRUE(same_rows(one.quotes[k], again.quotes[k]));
  // An instrument's quotes are its own stream's: recording others beside it changes nothing.
  const auto alone = record({"rb2705"}, 2, 30, 7);
  const auto all = record({}, 2, 30, 7);
  EXPECT_TRUE(same_rows(series(alone, "rb2705"), series(one, "rb2705")));
  EXPECT_TRUE(same_rows(series(all, "SP m2705&m2709"), series(one, "SP m2705&m2709")));
  // Another seed, other prices.
  const auto other = record({"rb2705"}, 2, 30, 8);
  // Changing only the seed changes rb2705's rows.
  EXPECT_FALSE(same_rows(series(other, "rb2705"), series(alone, "rb2705")));
}

}  // namespace
